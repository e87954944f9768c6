#include "app/utils/file/replace.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "app/paths/paths.hpp"

namespace quendril::file {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows when it resolves a path
constexpr const char* kLabel = "security.selinux";

int retryEintr(auto call) {
  int r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string userName(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) return pw.pw_name;
  return "?";
}

// Where the destination finally lives once the links that may be followed are
// followed: an open directory and a name within it.
struct Resolved {
  Fd dir;
  bool canSyncDir = true;
  std::string dirPath;
  std::string name;
  std::optional<struct stat> existing;  // the regular file that will be replaced
};

// Splits "a/b/c" into "a/b" and "c"; "c" into "." and "c"; "/c" into "/" and "c".
std::pair<std::string, std::string> split(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

Result<Resolved> resolve(const std::string& destination) {
  if (!paths::Usable(destination)) return Fail(PathError("open", destination, EINVAL));
  std::string path = destination;
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    auto [dirPath, name] = split(path);
    if (name.empty() || name == "." || name == "..") return Fail(PathError("open", destination, EISDIR));
    Resolved r;
    r.dirPath = dirPath;
    r.name = name;
    r.dir.reset(retryEintr([&] { return ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (r.dir.get() < 0 && errno == EACCES) {
      // Searchable but not readable: enough to replace the file, not to flush the directory.
      r.dir.reset(retryEintr([&] { return ::open(dirPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
      r.canSyncDir = false;
    }
    if (r.dir.get() < 0) return Fail(PathError("open", destination, errno));

    struct stat st {};
    if (::fstatat(r.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return r;
      return Fail(PathError("open", destination, errno));
    }
    if (S_ISREG(st.st_mode)) {
      r.existing = st;
      return r;
    }
    if (S_ISDIR(st.st_mode)) return Fail(PathError("open", destination, EISDIR));
    if (!S_ISLNK(st.st_mode)) {
      return Fail(Errorf("open {}: not a regular file", destination));
    }
    const std::string link = path;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
      return Fail(Errorf(
          "refusing to follow symbolic link {}: it is owned by {} (uid {}), not by root or the agent's user",
          link, userName(st.st_uid), st.st_uid));
    }
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n;
    for (;;) {
      n = ::readlinkat(r.dir.get(), name.c_str(), target.data(), target.size());
      if (n < 0) return Fail(PathError("readlink", link, errno));
      if (static_cast<size_t>(n) < target.size()) break;
      target.resize(target.size() * 2);  // the link changed under us and grew
    }
    target.resize(static_cast<size_t>(n));
    path = target.starts_with('/') ? target : (dirPath == "/" ? "/" : dirPath + "/") + target;
  }
  return Fail(PathError("open", destination, ELOOP));
}

std::string tempNameFor(const std::string& name) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  // Leading dot: left out of the globs that servers use to include files.
  return fmt::format(".{}.{:016x}.tmp", name.substr(0, 200), random());
}

std::optional<std::string> readLabel(const std::string& path, int& err) {
  err = 0;
  std::string value(256, '\0');
  for (;;) {
    ssize_t n = ::lgetxattr(path.c_str(), kLabel, value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<size_t>(n));
      return value;
    }
    if (errno == ERANGE) {
      value.resize(value.size() * 4);
      continue;
    }
    if (errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) err = errno;
    return std::nullopt;
  }
}

// Gives the fresh file what the replaced one had, so that the server's own
// setup (a key readable by its group, a confined server's label) survives.
Result<void> copyAttributes(int fd, const std::string& oldPath, const struct stat& old,
                            const std::string& destination) {
  struct stat fresh {};
  if (::fstat(fd, &fresh) != 0) return Fail(PathError("stat", destination, errno));
  if ((fresh.st_uid != old.st_uid || fresh.st_gid != old.st_gid) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    return Fail(PathError("chown", destination, errno));
  }
  if (::fchmod(fd, old.st_mode & 07777) != 0) return Fail(PathError("chmod", destination, errno));

  int err = 0;
  std::optional<std::string> label = readLabel(oldPath, err);
  if (err != 0) return Fail(PathError("getxattr", destination, err));
  if (!label) return {};
  if (::fsetxattr(fd, kLabel, label->data(), label->size(), 0) == 0) return {};
  int setErr = errno;
  if (setErr == ENOTSUP || setErr == EOPNOTSUPP) return {};
  std::string current(label->size() + 1, '\0');
  ssize_t n = ::fgetxattr(fd, kLabel, current.data(), current.size());
  if (n >= 0 && std::string_view(current.data(), static_cast<size_t>(n)) == *label) return {};
  return Fail(PathError("setxattr", destination, setErr));
}

}  // namespace

Replacement::Replacement(std::string destination, std::string target, int dirFd, int fd, std::string tempName)
    : destination_(std::move(destination)),
      target_(std::move(target)),
      dirFd_(dirFd),
      fd_(fd),
      tempName_(std::move(tempName)) {}

Replacement::Replacement(Replacement&& other) noexcept
    : destination_(std::move(other.destination_)),
      target_(std::move(other.target_)),
      dirFd_(std::exchange(other.dirFd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      tempName_(std::move(other.tempName_)),
      canSyncDir_(other.canSyncDir_) {}

Replacement::~Replacement() { Discard(); }

void Replacement::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (dirFd_ >= 0 && !tempName_.empty()) ::unlinkat(dirFd_, tempName_.c_str(), 0);
  tempName_.clear();
  if (dirFd_ >= 0) ::close(dirFd_);
  dirFd_ = -1;
}

Result<Replacement> Replacement::Begin(const std::string& destination, mode_t creationMode) {
  auto resolved = resolve(destination);
  if (!resolved) return Fail(resolved.error());
  Resolved& r = *resolved;
  std::string target = (r.dirPath == "/" ? "/" : r.dirPath + "/") + r.name;

  std::string temp;
  Fd fd;
  for (int attempt = 0; fd.get() < 0; ++attempt) {
    temp = tempNameFor(r.name);
    fd.reset(retryEintr([&] {
      return ::openat(r.dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      r.existing ? 0600 : creationMode);
    }));
    if (fd.get() < 0 && (errno != EEXIST || attempt == 16))
      return Fail(PathError("open", destination, errno));
  }
  Replacement replacement(destination, target, r.dir.release(), fd.release(), temp);
  replacement.canSyncDir_ = r.canSyncDir;
  if (r.existing) {
    if (auto a = copyAttributes(replacement.fd_, target, *r.existing, destination); !a)
      return Fail(a.error());
  }
  return replacement;
}

Result<void> Replacement::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("write", destination_, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> Replacement::Commit() {
  if (retryEintr([&] { return ::fsync(fd_); }) != 0) return Fail(PathError("sync", destination_, errno));
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return Fail(PathError("write", destination_, errno));
  const std::string name = split(target_).second;
  if (::renameat(dirFd_, tempName_.c_str(), dirFd_, name.c_str()) != 0) {
    return Fail(PathError("rename", destination_, errno));
  }
  tempName_.clear();
  // The rename is done whatever happens now; a failed flush of the directory
  // only means the new name may not survive a crash, which no caller can mend.
  if (canSyncDir_) (void)::fsync(dirFd_);
  return {};
}

Result<void> ReplaceWith(const std::string& destination, std::string_view content, mode_t creationMode) {
  auto replacement = Replacement::Begin(destination, creationMode);
  if (!replacement) return Fail(replacement.error());
  if (auto w = replacement->Write(content); !w) return Fail(w.error());
  return replacement->Commit();
}

}  // namespace quendril::file

#include "app/utils/file/replace.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <deque>
#include <optional>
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
  std::string name;
  std::optional<struct stat> existing;  // the regular file that will be replaced
};

bool trustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// The elements of a path, without empty ones and ".".
std::deque<std::string> elementsOf(std::string_view path) {
  std::deque<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    if (!e.empty() && e != ".") out.emplace_back(e);
    i = j + 1;
  }
  return out;
}

// Walks the path one element at a time, the way the kernel would, but checks
// every symbolic link on the way (in the directories as well as at the end)
// before following it: a neighbour who can write to any directory on the path
// could otherwise point it anywhere.
Result<Resolved> resolve(const std::string& destination) {
  if (!paths::Usable(destination)) return Fail(PathError("open", destination, EINVAL));
  auto fail = [&](int err) { return Fail(PathError("open", destination, err)); };
  std::deque<std::string> rest = elementsOf(destination);
  if (rest.empty() || destination.ends_with('/') || rest.back() == "..") return fail(EISDIR);

  Resolved r;
  std::string at = destination.starts_with('/') ? "/" : ".";  // where the walk stands, for messages
  auto openDir = [&](int from, const char* name) {
    return retryEintr([&] { return ::openat(from, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  };
  r.dir.reset(openDir(AT_FDCWD, at.c_str()));
  if (r.dir.get() < 0) return fail(errno);

  int links = 0;
  while (!rest.empty()) {
    const std::string element = std::move(rest.front());
    rest.pop_front();
    const bool last = rest.empty();
    const std::string here = (at == "/" ? "/" : at + "/") + element;
    struct stat st {};
    if (element == "..") {
      st.st_mode = S_IFDIR;
    } else if (::fstatat(r.dir.get(), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && last) {
        r.name = element;
        break;
      }
      return fail(errno);
    }
    if (S_ISLNK(st.st_mode)) {
      if (!trustedOwner(st.st_uid)) {
        return Fail(
            Errorf("refusing to follow symbolic link {}: it is owned by {} (uid {}), not by root or the "
                   "agent's user",
                   here, userName(st.st_uid), st.st_uid));
      }
      if (++links > kMaxLinks) return fail(ELOOP);
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      ssize_t n;
      for (;;) {
        n = ::readlinkat(r.dir.get(), element.c_str(), target.data(), target.size());
        if (n < 0) return Fail(PathError("readlink", here, errno));
        if (static_cast<size_t>(n) < target.size()) break;
        target.resize(target.size() * 2);  // the link changed under us and grew
      }
      target.resize(static_cast<size_t>(n));
      std::deque<std::string> more = elementsOf(target);
      if (last && (more.empty() || target.ends_with('/') || more.back() == "..")) return fail(EISDIR);
      rest.insert(rest.begin(), more.begin(), more.end());
      if (target.starts_with('/')) {
        at = "/";
        r.dir.reset(openDir(AT_FDCWD, "/"));
        if (r.dir.get() < 0) return fail(errno);
      }
      continue;
    }
    if (last) {
      if (S_ISDIR(st.st_mode)) return fail(EISDIR);
      if (!S_ISREG(st.st_mode)) return Fail(Errorf("open {}: not a regular file", destination));
      r.name = element;
      r.existing = st;
      break;
    }
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
    int next = openDir(r.dir.get(), element.c_str());
    if (next < 0) return fail(errno);
    r.dir.reset(next);
    at = here;
  }

  // A descriptor that can be flushed; searchable but not readable is enough
  // to replace the file, not to flush the directory.
  int readable = retryEintr([&] { return ::openat(r.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (readable >= 0) {
    r.dir.reset(readable);
  } else {
    r.canSyncDir = false;
  }

  if (r.existing) {
    // Whoever can write to the directory could have put the old file there
    // to be handed the new one (its owner, its mode): take its attributes
    // only when that cannot be.
    struct stat dir {};
    if (::fstat(r.dir.get(), &dir) != 0) return fail(errno);
    const bool othersMayWrite = !trustedOwner(dir.st_uid) || (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const struct stat& old = *r.existing;
    if (othersMayWrite && (!trustedOwner(old.st_uid) || old.st_nlink > 1)) {
      return Fail(Errorf(
          "refusing to replace {}: it is owned by {} (uid {}){} in a directory that others than root and the "
          "agent's user can write to",
          destination, userName(old.st_uid), old.st_uid, old.st_nlink > 1 ? " and has other names" : ""));
    }
  }
  return r;
}

std::string tempNameFor(const std::string& name) {
  // Unpredictable, so that a neighbour cannot keep the name taken; read from
  // the kernel rather than through std::random_device, whose library would
  // raise the glibc that the portable build needs.
  uint64_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    static std::atomic<uint64_t> counter{0};
    random = (static_cast<uint64_t>(::getpid()) << 32) ^ static_cast<uint64_t>(::time(nullptr)) ^ ++counter;
  }
  // Leading dot: left out of the globs that servers use to include files.
  return fmt::format(".{}.{:016x}.tmp", name.substr(0, 200), random);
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
Result<void> copyAttributes(int fd, int dirFd, const std::string& name, const struct stat& old,
                            const std::string& destination) {
  struct stat fresh {};
  if (::fstat(fd, &fresh) != 0) return Fail(PathError("stat", destination, errno));
  if ((fresh.st_uid != old.st_uid || fresh.st_gid != old.st_gid) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    return Fail(PathError("chown", destination, errno));
  }
  if (::fchmod(fd, old.st_mode & 07777) != 0) return Fail(PathError("chmod", destination, errno));

  int err = 0;
  // Through the open directory, so that the walk's checks still hold.
  std::optional<std::string> label = readLabel(fmt::format("/proc/self/fd/{}/{}", dirFd, name), err);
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

Replacement::Replacement(std::string destination, std::string name, int dirFd, int fd, std::string tempName)
    : destination_(std::move(destination)),
      name_(std::move(name)),
      dirFd_(dirFd),
      fd_(fd),
      tempName_(std::move(tempName)) {}

Replacement::Replacement(Replacement&& other) noexcept
    : destination_(std::move(other.destination_)),
      name_(std::move(other.name_)),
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
  Replacement replacement(destination, r.name, r.dir.release(), fd.release(), temp);
  replacement.canSyncDir_ = r.canSyncDir;
  if (r.existing) {
    if (auto a = copyAttributes(replacement.fd_, replacement.dirFd_, r.name, *r.existing, destination); !a)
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
  if (::renameat(dirFd_, tempName_.c_str(), dirFd_, name_.c_str()) != 0) {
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

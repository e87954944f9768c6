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

#include "app/utils/fd/fd.hpp"
#include "app/utils/file/file.hpp"

namespace quendril::file {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows when it resolves a path
constexpr const char* kLabel = "security.selinux";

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
  bool othersMayWrite = false;          // others than root and this user can write to the directory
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
// `forWriting`: the old file will be handed over, so one that a neighbour
// could have planted is refused; `handedTo`: the user the new file is given
// to, when it is given to one; `anyKind`: a last element that is not a
// regular file is the caller's to judge.
Result<Resolved> resolve(const std::string& destination, bool forWriting,
                         std::optional<uid_t> handedTo = std::nullopt, bool anyKind = false) {
  if (!PathUsable(destination)) return Fail(PathError("open", destination, EINVAL));
  auto fail = [&](int err) { return Fail(PathError("open", destination, err)); };
  std::deque<std::string> rest = elementsOf(destination);
  if (rest.empty() || destination.ends_with('/') || rest.back() == "..") return fail(EISDIR);

  Resolved r;
  std::string at = destination.starts_with('/') ? "/" : ".";  // where the walk stands, for messages
  auto openDir = [&](int from, const char* name) {
    return RetryEintr([&] { return ::openat(from, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  };
  r.dir.Reset(openDir(AT_FDCWD, at.c_str()));
  if (r.dir.Get() < 0) return fail(errno);

  int links = 0;
  while (!rest.empty()) {
    const std::string element = std::move(rest.front());
    rest.pop_front();
    const bool last = rest.empty();
    const std::string here = (at == "/" ? "/" : at + "/") + element;
    struct stat st {};
    if (element == "..") {
      st.st_mode = S_IFDIR;
    } else if (::fstatat(r.dir.Get(), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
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
        n = ::readlinkat(r.dir.Get(), element.c_str(), target.data(), target.size());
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
        r.dir.Reset(openDir(AT_FDCWD, "/"));
        if (r.dir.Get() < 0) return fail(errno);
      }
      continue;
    }
    if (last) {
      if (!anyKind && S_ISDIR(st.st_mode)) return fail(EISDIR);
      if (!anyKind && !S_ISREG(st.st_mode)) return Fail(Errorf("open {}: not a regular file", destination));
      r.name = element;
      r.existing = st;
      break;
    }
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
    int next = openDir(r.dir.Get(), element.c_str());
    if (next < 0) return fail(errno);
    r.dir.Reset(next);
    at = here;
  }

  // A descriptor that can be flushed; searchable but not readable is enough
  // to replace the file, not to flush the directory.
  int readable = RetryEintr([&] { return ::openat(r.dir.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (readable >= 0) {
    r.dir.Reset(readable);
  } else {
    r.canSyncDir = false;
  }

  struct stat dir {};
  if (::fstat(r.dir.Get(), &dir) != 0) return fail(errno);
  r.othersMayWrite = !trustedOwner(dir.st_uid) || (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (r.existing && forWriting) {
    // Whoever can write to the directory could have put the old file there
    // to be handed the new one (its owner, its mode): take its attributes
    // only when that cannot be.
    const struct stat& old = *r.existing;
    // The new file's own user is the one other writer of the directory (the
    // agent gave it the previous file, in a directory of its own): nobody
    // else can have put its file there, and it is handed the new one anyway.
    const auto writesAlone = [&](uid_t uid) { return trustedOwner(uid) || uid == handedTo; };
    const bool onlyTheOwnerMay = handedTo && old.st_uid == *handedTo && old.st_nlink == 1 &&
                                 writesAlone(dir.st_uid) && (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (r.othersMayWrite && !onlyTheOwnerMay && (!trustedOwner(old.st_uid) || old.st_nlink > 1)) {
      return Fail(Errorf(
          "refusing to replace {}: it is owned by {} (uid {}){} in a directory that others than root and the "
          "agent's user can write to",
          destination, userName(old.st_uid), old.st_uid, old.st_nlink > 1 ? " and has other names" : ""));
    }
  }
  return r;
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
// `widest`: the permission bits the fresh file may have at most.
Result<void> copyAttributes(int fd, int dirFd, const std::string& name, const struct stat& old, mode_t widest,
                            const std::string& destination) {
  struct stat fresh {};
  if (::fstat(fd, &fresh) != 0) return Fail(PathError("stat", destination, errno));
  if ((fresh.st_uid != old.st_uid || fresh.st_gid != old.st_gid) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    return Fail(PathError("chown", destination, errno));
  }
  if (::fchmod(fd, old.st_mode & 07777 & ~(0777 & ~widest)) != 0)
    return Fail(PathError("chmod", destination, errno));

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

std::string TempName(std::string_view name, std::string_view suffix) {
  // Unpredictable, so that a neighbour cannot keep the name taken; read from
  // the kernel rather than through std::random_device, whose library would
  // raise the glibc that the portable build needs.
  uint64_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    static std::atomic<uint64_t> counter{0};
    random = (static_cast<uint64_t>(::getpid()) << 32) ^ static_cast<uint64_t>(::time(nullptr)) ^ ++counter;
  }
  // Leading dot: left out of the globs that servers use to include files.
  return fmt::format(".{}.{:016x}.{}", name.substr(0, 200), random, suffix);
}

bool IsTempName(std::string_view entry, std::string_view name, std::string_view suffix) {
  name = name.substr(0, 200);
  const size_t digits = 16;
  if (entry.size() != 1 + name.size() + 1 + digits + 1 + suffix.size() || !entry.starts_with('.'))
    return false;
  entry.remove_prefix(1);
  if (!entry.starts_with(name) || entry[name.size()] != '.') return false;
  entry.remove_prefix(name.size() + 1);
  for (char c : entry.substr(0, digits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  entry.remove_prefix(digits);
  return entry.starts_with('.') && entry.substr(1) == suffix;
}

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
      keptName_(std::move(other.keptName_)),
      keepAs_(std::move(other.keepAs_)),
      prevFd_(std::exchange(other.prevFd_, -1)),
      freshIno_(other.freshIno_),
      canSyncDir_(other.canSyncDir_),
      hadOld_(other.hadOld_),
      committed_(std::exchange(other.committed_, false)) {}

Replacement::~Replacement() { Discard(); }

void Replacement::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (dirFd_ >= 0 && !tempName_.empty()) ::unlinkat(dirFd_, tempName_.c_str(), 0);
  tempName_.clear();
  // The commit stands: the previous file is no longer wanted (what else may
  // have taken its hidden name is not the agent's to remove).
  if (dirFd_ >= 0 && !keptName_.empty() && keptIsPrevious()) ::unlinkat(dirFd_, keptName_.c_str(), 0);
  keptName_.clear();
  if (prevFd_ >= 0) ::close(prevFd_);
  prevFd_ = -1;
  if (dirFd_ >= 0) ::close(dirFd_);
  dirFd_ = -1;
}

bool Replacement::keptIsPrevious() const {
  struct stat kept {
  }, previous{};
  return prevFd_ >= 0 && ::fstatat(dirFd_, keptName_.c_str(), &kept, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(prevFd_, &previous) == 0 && kept.st_dev == previous.st_dev && kept.st_ino == previous.st_ino;
}

std::string Replacement::DirPath() const {
  std::string target(4096, '\0');
  ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", dirFd_).c_str(), target.data(), target.size());
  if (n <= 0) return "";
  target.resize(static_cast<size_t>(n));
  return target;
}

Result<Replacement> Replacement::Begin(const std::string& destination, mode_t creationMode,
                                       std::optional<uid_t> handedTo) {
  auto resolved = resolve(destination, true, handedTo);
  if (!resolved) return Fail(resolved.error());
  Resolved& r = *resolved;

  std::string temp;
  Fd fd;
  for (int attempt = 0; fd.Get() < 0; ++attempt) {
    temp = TempName(r.name);
    fd.Reset(RetryEintr([&] {
      return ::openat(r.dir.Get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      r.existing ? 0600 : creationMode);
    }));
    if (fd.Get() < 0 && (errno != EEXIST || attempt == 16))
      return Fail(PathError("open", destination, errno));
  }
  Replacement replacement(destination, r.name, r.dir.Release(), fd.Release(), temp);
  replacement.canSyncDir_ = r.canSyncDir;
  replacement.hadOld_ = r.existing.has_value();
  replacement.keepAs_ = TempName(r.name, "old");
  struct stat fresh {};
  if (::fstat(replacement.fd_, &fresh) == 0) replacement.freshIno_ = fresh.st_ino;
  if (r.existing) {
    struct stat held {};
    int prev = RetryEintr(
        [&] { return ::openat(replacement.dirFd_, r.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); });
    if (prev >= 0 && ::fstat(prev, &held) == 0 && held.st_dev == r.existing->st_dev &&
        held.st_ino == r.existing->st_ino) {
      replacement.prevFd_ = prev;
    } else {
      if (prev >= 0) ::close(prev);
      return Fail(Errorf("open {}: it changed while it was being replaced", destination));
    }
  }
  if (r.existing) {
    // Where others can write, the old file may be a public one that a
    // neighbour renamed into place: its mode must not open up the new content.
    const mode_t widest = r.othersMayWrite ? creationMode : 0777;
    if (auto a =
            copyAttributes(replacement.fd_, replacement.dirFd_, r.name, *r.existing, widest, destination);
        !a)
      return Fail(a.error());
  }
  return replacement;
}

Result<void> Replacement::SetOwnership(std::optional<uid_t> owner, std::optional<gid_t> group,
                                       std::optional<mode_t> mode) {
  // The owner first: a change of owner clears the set-id bits that a mode given may hold.
  if ((owner || group) &&
      ::fchown(fd_, owner.value_or(static_cast<uid_t>(-1)), group.value_or(static_cast<gid_t>(-1))) != 0) {
    return Fail(PathError("chown", destination_, errno));
  }
  if (mode && ::fchmod(fd_, *mode) != 0) return Fail(PathError("chmod", destination_, errno));
  return {};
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

Result<void> Replacement::Flush() {
  if (fd_ < 0) return {};
  if (RetryEintr([&] { return ::fsync(fd_); }) != 0) return Fail(PathError("sync", destination_, errno));
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return Fail(PathError("write", destination_, errno));
  return {};
}

Result<void> Replacement::Commit(Keep keep) {
  if (auto flushed = Flush(); !flushed) return flushed;
  if (hadOld_ && keep == Keep::Previous) {
    // The previous file stays reachable under a hidden name until this
    // replacement goes, so that Restore can put it back as it was. Without
    // it (a file system without hard links) the commit still goes ahead.
    // Linked from the held file itself, so that the second name is the
    // previous file even if the destination's name changed hands meanwhile.
    if (::linkat(AT_FDCWD, fmt::format("/proc/self/fd/{}", prevFd_).c_str(), dirFd_, keepAs_.c_str(),
                 AT_SYMLINK_FOLLOW) == 0 ||
        ::linkat(dirFd_, name_.c_str(), dirFd_, keepAs_.c_str(), 0) == 0) {
      keptName_ = keepAs_;
    }
  }
  if (::renameat(dirFd_, tempName_.c_str(), dirFd_, name_.c_str()) != 0) {
    const int err = errno;
    if (!keptName_.empty()) ::unlinkat(dirFd_, keptName_.c_str(), 0);
    keptName_.clear();
    return Fail(PathError("rename", destination_, err));
  }
  tempName_.clear();
  committed_ = true;
  // The rename is done whatever happens now; a failed flush of the directory
  // only means the new name may not survive a crash, which no caller can mend.
  if (canSyncDir_) (void)::fsync(dirFd_);
  return {};
}

Result<void> Replacement::CanRestore() const {
  if (!committed_ || keptName_.empty() || keptIsPrevious()) return {};
  return Fail(
      Errorf("restore {}: {} is no longer the previous file (it was replaced or removed); not put back",
             destination_, keptName_));
}

Result<void> Replacement::Restore() {
  if (!committed_) return {};
  if (!keptName_.empty()) {
    if (auto can = CanRestore(); !can) return can;
    if (::renameat(dirFd_, keptName_.c_str(), dirFd_, name_.c_str()) != 0) {
      return Fail(PathError("rename", destination_, errno));
    }
    keptName_.clear();
  } else if (!hadOld_) {
    if (::unlinkat(dirFd_, name_.c_str(), 0) != 0) return Fail(PathError("remove", destination_, errno));
  } else {
    return Fail(Errorf("restore {}: no copy of the previous file was kept", destination_));
  }
  committed_ = false;
  if (canSyncDir_) (void)::fsync(dirFd_);
  return {};
}

Result<std::pair<std::string, std::string>> ResolvedDir(const std::string& destination) {
  auto resolved = resolve(destination, false);
  if (!resolved) return Fail(resolved.error());
  std::string target(4096, '\0');
  ssize_t n =
      ::readlink(fmt::format("/proc/self/fd/{}", resolved->dir.Get()).c_str(), target.data(), target.size());
  if (n <= 0) return Fail(PathError("readlink", destination, errno));
  target.resize(static_cast<size_t>(n));
  return std::pair{target, resolved->name};
}

Result<void> ReplaceWith(const std::string& destination, std::string_view content, mode_t creationMode) {
  auto replacement = Replacement::Begin(destination, creationMode);
  if (!replacement) return Fail(replacement.error());
  if (auto w = replacement->Write(content); !w) return Fail(w.error());
  return replacement->Commit(Replacement::Keep::Nothing);
}

Result<Placed> OpenPlaced(const std::string& path) {
  auto resolved = resolve(path, false, std::nullopt, true);
  if (!resolved) return Fail(resolved.error());
  if (!resolved->existing) return Fail(PathError("open", path, ENOENT));
  Placed placed;
  placed.othersMayWrite = resolved->othersMayWrite;
  // What is not a regular file is never opened: a device's open alone may
  // act.
  if (!S_ISREG(resolved->existing->st_mode)) {
    placed.st = *resolved->existing;
    return placed;
  }
  // Not blocking: the file may have become a FIFO since the walk looked.
  placed.fd.Reset(RetryEintr([&] {
    return ::openat(resolved->dir.Get(), resolved->name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }));
  if (placed.fd.Get() < 0) return Fail(PathError("open", path, errno));
  if (::fstat(placed.fd.Get(), &placed.st) != 0) return Fail(PathError("stat", path, errno));
  return placed;
}

std::string OwnerName(uid_t uid) { return userName(uid); }

Result<std::string> ReadPlaced(const std::string& path, size_t limit) {
  auto placed = OpenPlaced(path);
  if (!placed) return Fail(placed.error());
  if (S_ISDIR(placed->st.st_mode)) return Fail(PathError("open", path, EISDIR));
  if (!S_ISREG(placed->st.st_mode)) return Fail(Errorf("open {}: not a regular file", path));
  auto tooLarge = [&] { return Fail(Errorf("read {}: larger than {} bytes", path, limit)); };
  if (static_cast<uint64_t>(placed->st.st_size) > limit) return tooLarge();
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(placed->fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", path, errno));
    if (n == 0) break;
    // The file may grow while it is read.
    if (text.size() + static_cast<size_t>(n) > limit) return tooLarge();
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace quendril::file

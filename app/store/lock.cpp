#include "app/store/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/paths/paths.hpp"
#include "app/store/datafile.hpp"
#include "app/store/layout.hpp"

namespace quendril::store {
namespace {

using Clock = std::chrono::steady_clock;

// A lock file, made when missing: data/ for the agent's user alone when it
// is new, the file 0600 whatever the umask, and refused (before anything is
// done to it) when it is not a regular file of the agent's with one name.
Result<Fd> openLockFile(const std::string& file) {
  const std::string data = DataDir();
  if (::mkdir(data.c_str(), 0700) != 0 && errno != EEXIST) return Fail(PathError("lock", data, errno));
  auto fd = OpenDataFile(file, Use::Lock);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return Fail(PathError("lock", file, errno));
  // Made by an earlier version or by hand with a wider mode: for the owner alone again.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd->Get(), 0600) != 0) return Fail(PathError("lock", file, errno));
  return fd;
}

// Whether the lock on `fd` was taken: false when another open file holds it.
Result<bool> tryLock(const Fd& fd, const std::string& dir) {
  if (RetryEintr([&] { return ::flock(fd.Get(), LOCK_EX | LOCK_NB); }) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return Fail(PathError("lock", dir, errno));
}

// The process holding a flock(2) lock on the file `dir` as the kernel
// lists it in /proc/locks ("1: FLOCK  ADVISORY  WRITE 1234 fe:00:10952978 0
// EOF"; waiters' lines carry "->"); 0 when it lists none. Where a file system
// gives stat another device number than its locks (btrfs subvolumes), the
// inode alone decides.
pid_t holderOf(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return 0;
  std::ifstream locks("/proc/locks");
  pid_t sameInode = 0;
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.size() < 6 || w[1] != "FLOCK") continue;
    unsigned major = 0, minor = 0;
    unsigned long long ino = 0;
    if (std::sscanf(w[5].c_str(), "%x:%x:%llu", &major, &minor, &ino) != 3 || ino != st.st_ino) continue;
    pid_t pid = 0;
    if (std::from_chars(w[4].data(), w[4].data() + w[4].size(), pid).ec != std::errc()) continue;
    if (major == ::major(st.st_dev) && minor == ::minor(st.st_dev)) return pid;
    if (sameInode == 0) sameInode = pid;
  }
  return sameInode;
}

}  // namespace

Result<Lock> LockAgent() {
  const std::string dir = AgentLockFile();
  auto fd = openLockFile(dir);
  if (!fd) return Fail(fd.error());
  auto taken = tryLock(*fd, dir);
  if (!taken) return Fail(taken.error());
  if (!*taken) {
    const pid_t pid = holderOf(dir);
    return Fail(Error("Another agent is already running in " + paths::BaseDir() +
                      (pid > 0 ? " (PID " + std::to_string(pid) + ")" : "")));
  }
  return Lock(std::move(*fd));
}

Lock Lock::OnKept(int fd) {
  Lock lock;
  lock.kept_ = fd;
  return lock;
}

Lock::Lock(Lock&& other) noexcept : fd_(std::move(other.fd_)), kept_(std::exchange(other.kept_, -1)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    kept_ = std::exchange(other.kept_, -1);
  }
  return *this;
}

Lock::~Lock() { release(); }

void Lock::release() {
  if (kept_ >= 0) (void)RetryEintr([&] { return ::flock(kept_, LOCK_UN); });
  kept_ = -1;
  fd_.Reset();
}

namespace {

// Takes the lock on the open lock file `fd`: true once held, false when the
// deadline came first (telling `waiting` who holds it, once, when it must wait).
Result<bool> take(const Fd& fd, const std::string& file, std::optional<Clock::time_point> deadline,
                  const std::function<void(const Holder&)>& waiting, bool& told) {
  auto taken = tryLock(fd, file);
  if (!taken || *taken) return taken;
  if (waiting && !told) {
    told = true;
    Holder holder{.pid = holderOf(file)};
    holder.agent = holder.pid > 0 && holder.pid == holderOf(AgentLockFile());
    waiting(holder);
  }
  if (!deadline) {
    if (RetryEintr([&] { return ::flock(fd.Get(), LOCK_EX); }) != 0)
      return Fail(PathError("lock", file, errno));
    return true;
  }
  // flock(2) has no time limit of its own: asked again at a pace short beside
  // any wait an operator is told of.
  for (;;) {
    const auto now = Clock::now();
    if (now >= *deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(*deadline - now, std::chrono::milliseconds(50)));
    taken = tryLock(fd, file);
    if (!taken || *taken) return taken;
  }
}

std::optional<Clock::time_point> deadlineOf(std::optional<std::chrono::milliseconds> wait) {
  if (!wait) return std::nullopt;
  return Clock::now() + *wait;
}

}  // namespace

Result<std::optional<Lock>> LockOperation(std::optional<std::chrono::milliseconds> wait,
                                          const std::function<void(const Holder&)>& waiting) {
  const auto deadline = deadlineOf(wait);
  const std::string file = OperationLockFile();
  auto fd = openLockFile(file);
  if (!fd) return Fail(fd.error());
  bool told = false;
  auto taken = take(*fd, file, deadline, waiting, told);
  if (!taken) return Fail(taken.error());
  if (!*taken) return std::nullopt;
  return Lock(std::move(*fd));
}

Result<std::optional<Lock>> KeptOperationLock::Take(std::optional<std::chrono::milliseconds> wait,
                                                    const std::function<void(const Holder&)>& waiting) {
  const auto deadline = deadlineOf(wait);
  const std::string file = OperationLockFile();
  bool told = false;
  for (int opened = 0;; ++opened) {
    if (fd_.Get() < 0) {
      auto fd = openLockFile(file);
      if (!fd) return Fail(fd.error());
      struct stat st {};
      if (::fstat(fd->Get(), &st) != 0) return Fail(PathError("lock", file, errno));
      fd_ = std::move(*fd);
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
    auto taken = take(fd_, file, deadline, waiting, told);
    if (!taken) {
      fd_.Reset();
      return Fail(taken.error());
    }
    if (!*taken) return std::nullopt;
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
      return Lock::OnKept(fd_.Get());
    // The name leads elsewhere now: that file is the one others lock.
    fd_.Reset();
    if (opened == 8)
      return Fail(Error("lock " + file + ": it was replaced again and again while it was taken"));
  }
}

}  // namespace quendril::store

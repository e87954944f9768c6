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
#include <vector>

#include "app/paths/paths.hpp"
#include "app/store/layout.hpp"

namespace quendril::store {
namespace {

using Clock = std::chrono::steady_clock;

// A lock file, made when missing: data/ for the agent's user alone when it
// is new, the file 0600 whatever the umask, never a link someone left there.
Result<Fd> openLockFile(const std::string& file) {
  const std::string data = DataDir();
  if (::mkdir(data.c_str(), 0700) != 0 && errno != EEXIST) return Fail(PathError("lock", data, errno));
  Fd fd(RetryEintr([&] { return ::open(file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); }));
  if (fd.Get() < 0) return Fail(PathError("lock", file, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(PathError("lock", file, errno));
  if (!S_ISREG(st.st_mode)) return Fail(PathError("lock", file, EINVAL));
  // Made by an earlier version or by hand with a wider mode: for the owner alone again.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.Get(), 0600) != 0) return Fail(PathError("lock", file, errno));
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

Result<std::optional<Lock>> LockOperation(std::optional<std::chrono::milliseconds> wait,
                                          const std::function<void(const Holder&)>& waiting) {
  const std::string dir = OperationLockFile();
  auto fd = openLockFile(dir);
  if (!fd) return Fail(fd.error());
  auto taken = tryLock(*fd, dir);
  if (!taken) return Fail(taken.error());
  if (*taken) return Lock(std::move(*fd));

  if (waiting) {
    Holder holder{.pid = holderOf(dir)};
    holder.agent = holder.pid > 0 && holder.pid == holderOf(AgentLockFile());
    waiting(holder);
  }
  if (!wait) {
    if (RetryEintr([&] { return ::flock(fd->Get(), LOCK_EX); }) != 0) {
      return Fail(PathError("lock", dir, errno));
    }
    return Lock(std::move(*fd));
  }
  // flock(2) has no time limit of its own: asked again at a pace short beside
  // any wait an operator is told of.
  const auto deadline = Clock::now() + *wait;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50)));
    taken = tryLock(*fd, dir);
    if (!taken) return Fail(taken.error());
    if (*taken) return Lock(std::move(*fd));
  }
}

}  // namespace quendril::store

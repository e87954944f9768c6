#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "app/utils/error/error.hpp"
#include "app/utils/fd/fd.hpp"

// One writer at a time for a base directory. The running agent holds the
// agent lock for its life, so that a second agent there refuses to start;
// whatever writes data/ or a target (each task of the agent's, `restore`)
// holds the operation lock while it does. Readers (`status`, `check`) take
// neither.
//
// Both are flock(2) locks on files of their own in data/ (.agent.lock and
// .operation.lock), made 0600, never followed through a link, and refused
// (by one line naming the file) unless each is a regular file of the agent's
// user with one name (OpenDataFile): only the agent's own user can open them, so no other local user can take
// a lock and keep the agent from starting or from working (a directory that others may read, such as the base
// directory or config/, would let them). The kernel drops a lock when its holder ends, however it ends, and
// the programs the agent starts never inherit one: a reload that leaves a daemon behind would otherwise keep
// the store locked after the agent.
namespace quendril::store {

// A lock held; released when the object goes.
class Lock {
 public:
  Lock() = default;
  // The lock on a file open for it alone: closing the file lets go.
  explicit Lock(Fd fd) : fd_(std::move(fd)) {}
  // The lock on a file that stays open after it (KeptOperationLock): let go
  // by unlocking.
  static Lock OnKept(int fd);
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();
  bool Held() const { return fd_.Get() >= 0 || kept_ >= 0; }

 private:
  void release();

  Fd fd_;
  int kept_ = -1;
};

// The process that holds a lock another one asked for.
struct Holder {
  pid_t pid = 0;       // 0 when the kernel does not say
  bool agent = false;  // the running agent: it holds the agent lock too
};

// Takes the agent lock, making data/ (0700) and the lock files when they are
// missing. Fails at once while another process holds it, with one line naming
// it: "Another agent is already running in BASE (PID 1234)".
Result<Lock> LockAgent();

// Takes the operation lock. While another process holds it, `waiting` is told
// who (once) and the wait lasts at most `wait`, or until the lock is free
// when `wait` is empty. Gives no lock when the wait ran out. The bound covers
// the opening of the lock file too. Opens the file for this one lock; what
// takes the lock again and again keeps a KeptOperationLock.
Result<std::optional<Lock>> LockOperation(std::optional<std::chrono::milliseconds> wait,
                                          const std::function<void(const Holder&)>& waiting = {});

// The operation lock's file kept open by whoever takes the lock for one task
// after another (the task loop), so that taking it costs the lock alone. It is
// opened (made when missing) at the first Take, and again only when its name
// no longer leads to the file held open (someone removed or replaced it): a
// lock on a file that others no longer open would keep no one out.
class KeptOperationLock {
 public:
  // As LockOperation. The lock it gives is let go before the next Take: two
  // locks on one open file are one, and letting go of either frees both.
  Result<std::optional<Lock>> Take(std::optional<std::chrono::milliseconds> wait,
                                   const std::function<void(const Holder&)>& waiting = {});

 private:
  Fd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace quendril::store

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
// .operation.lock), made 0600 and never followed through a link: only the
// agent's own user can open them, so no other local user can take a lock and
// keep the agent from starting or from working (a directory that others may
// read, such as the base directory or config/, would let them). The kernel
// drops a lock when its holder ends, however it ends, and the programs the
// agent starts never inherit one: a reload that leaves a daemon behind would
// otherwise keep the store locked after the agent.
namespace quendril::store {

// A lock held; released when the object goes.
class Lock {
 public:
  Lock() = default;
  explicit Lock(Fd fd) : fd_(std::move(fd)) {}
  bool Held() const { return fd_.Get() >= 0; }

 private:
  Fd fd_;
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
// when `wait` is empty. Gives no lock when the wait ran out.
Result<std::optional<Lock>> LockOperation(std::optional<std::chrono::milliseconds> wait,
                                          const std::function<void(const Holder&)>& waiting = {});

}  // namespace quendril::store

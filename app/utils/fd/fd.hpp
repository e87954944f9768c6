#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quendril {

// Owns one file descriptor and closes it when it goes; -1 owns nothing.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return fd_; }
  // Hands the descriptor over; this object owns nothing afterwards.
  int Release() { return std::exchange(fd_, -1); }
  // Closes what is owned and takes `fd` instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Calls `call` again while it fails with EINTR; its last result.
int RetryEintr(auto call) {
  int r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace quendril

#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quendril {

// A failure carried as a value. Callers that add context put their own words in
// front of the inner message; Wrap keeps the inner error reachable as the cause.
class Error {
 public:
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}

  // `message` already holds the inner message where the format placed it.
  static Error Wrap(std::string message, Error cause) {
    Error e(std::move(message), cause.code_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // `prefix` in front of the cause's message, the cause kept: the usual way a
  // caller adds its context.
  static Error Prefixed(std::string_view prefix, Error cause) {
    std::string message(prefix);
    message += cause.Message();
    return Wrap(std::move(message), std::move(cause));
  }

  const std::string& Message() const { return message_; }
  const Error* Cause() const { return cause_.get(); }
  // The system error number behind this error (or its cause chain), 0 when none.
  int Code() const { return code_; }

 private:
  std::string message_;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// The system's text for an errno value, in the lower-case form the agent reports
// ("no such file or directory").
std::string ErrnoText(int err);

// "op path: reason", the form a failed file-system call is reported in.
Error PathError(const std::string& op, const std::string& path, int err);

}  // namespace quendril

#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/utils/error/error.hpp"

// The one way the installers start outside programs: a program and its
// arguments, no shell in between, standard output and standard error captured
// together, and a time limit.
namespace quendril::console {

inline constexpr std::chrono::nanoseconds DefaultCommandTimeout = std::chrono::minutes(3);

struct CommandResult {
  std::string output;          // both streams in the order written; empty after a time-out
  std::optional<Error> error;  // none when the program exited 0 in time
};

// Runs `name` with `args` and kills it at the deadline. A run that had not ended
// when the deadline passed fails with "Command timed out after LIMIT: NAME ARGS".
CommandResult ExecuteWithTimeout(std::chrono::nanoseconds timeout, const std::string& name,
                                 const std::vector<std::string>& args);

// ExecuteWithTimeout with DefaultCommandTimeout. Output beyond 16 MiB fails the
// run ("output exceeds 16777216 bytes"): it is parsed, and a part would mislead.
CommandResult Execute(const std::string& name, const std::vector<std::string>& args);

// For a command whose output no one parses (a reload): however much it writes,
// only the last 64 KiB are kept.
CommandResult ExecuteUnread(const std::string& name, const std::vector<std::string>& args);
CommandResult ExecuteUnreadWithTimeout(std::chrono::nanoseconds timeout, const std::string& name,
                                       const std::vector<std::string>& args);

// How an installer runs its outside programs; Execute in service, a shorter
// limit or a fake in tests.
using Runner = std::function<CommandResult(const std::string& name, const std::vector<std::string>& args)>;

// A duration as hours, minutes and seconds with leading zero units left out
// (3m0s, 1h2m3.5s), or in ms, µs or ns below one second (200ms, 1.5µs, 0s).
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace quendril::console

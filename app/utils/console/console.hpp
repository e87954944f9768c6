#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/utils/error/error.hpp"

// The one way the installers start outside programs: a program and its
// arguments, no shell in between, standard output and standard error captured
// together, and a time limit. Installers call this (through a Runner); the
// layer below, app/utils/process, is for those that need no deadline or
// capture (the openssl steps, the init-system tools).
namespace quendril::console {

inline constexpr std::chrono::nanoseconds DefaultCommandTimeout = std::chrono::minutes(3);

struct CommandResult {
  std::string output;          // both streams in the order written; empty after a time-out
  std::optional<Error> error;  // none when the program exited 0 in time
};

// What becomes of a program's output, said by the step that runs it.
enum class Output {
  // The caller reads it (a PowerShell answer): beyond 16 MiB the run fails
  // ("output exceeds 16777216 bytes"), since a part would mislead.
  Parsed,
  // No one parses it (a reload): however much the program writes, it runs on
  // and only the last 64 KiB are kept, for a person to read. The program
  // writes to a terminal, as at the operator's shell, since some say what
  // failed only there (process::Options::Output::Terminal).
  Unread,
};

// Runs `name` with `args` and kills it at the deadline. A run that had not ended
// when the deadline passed fails with "Command timed out after LIMIT: NAME ARGS".
CommandResult ExecuteWithTimeout(std::chrono::nanoseconds timeout, const std::string& name,
                                 const std::vector<std::string>& args, Output output = Output::Parsed);

// ExecuteWithTimeout with DefaultCommandTimeout.
CommandResult Execute(const std::string& name, const std::vector<std::string>& args,
                      Output output = Output::Parsed);

// How an installer runs its outside programs: Execute in service; a shorter
// limit, a counter or a fake in tests. Every step says what its output is for,
// so a stand-in sees what the real runner would have been asked.
using Runner = std::function<CommandResult(const std::string& name, const std::vector<std::string>& args,
                                           Output output)>;

// A duration as hours, minutes and seconds with leading zero units left out
// (3m0s, 1h2m3.5s), or in ms, µs or ns below one second (200ms, 1.5µs, 0s).
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace quendril::console

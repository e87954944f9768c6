#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/utils/error/error.hpp"

// Runs one outside program: no shell, arguments as a list, standard input from
// the null device. Shared by the command runner (with a deadline) and the
// openssl steps (without one).
namespace quendril::process {

inline constexpr size_t kParsedOutputLimit = 16 << 20;
inline constexpr size_t kOutputTailLimit = 64 << 10;

struct Options {
  // Capture: standard output and standard error through one pipe into one
  // buffer, in the order written. Discard: both to the null device.
  // Terminal: captured as Capture, through a pseudo-terminal instead of a
  // pipe, which the program takes for a terminal that draws nothing
  // (TERM=dumb): some programs write what went wrong only to a terminal and
  // to syslog otherwise (Postfix's commands), and a person reads this output.
  // Where no pseudo-terminal can be had, a pipe as Capture.
  enum class Output { Capture, Discard, Terminal };
  Output output = Output::Capture;
  // No value: wait for the program however long it runs.
  std::optional<std::chrono::nanoseconds> timeout;
  // The most bytes of captured output kept. Beyond it the program still runs
  // and its output is still read (or it would block), but only the last
  // `limit` bytes are kept (KeepTail, for output that only a person reads), or
  // none and the run fails (Fail, for output that the agent parses).
  size_t limit = kParsedOutputLimit;
  enum class Overflow { Fail, KeepTail };
  Overflow overflow = Overflow::Fail;
};

struct Outcome {
  std::string output;          // what was captured (empty when discarded)
  std::optional<Error> error;  // "exit status N", "signal: killed", the start error, ...
  bool timedOut = false;       // the deadline had passed when the wait returned
  bool overflowed = false;     // the program wrote more than the limit
};

// Whether `path` is a regular file that this process may execute (by its
// effective IDs), as the system checks when it starts one.
bool IsExecutableFile(const std::string& path);

// Where programs are looked for from now on, and the PATH they are given
// (none: no PATH at all, and nothing named without a slash is found). Set by
// start-up from its settings before any program starts; until then no
// program is found by name.
void SetSearchPath(std::optional<std::string> path);
const std::optional<std::string>& SearchPath();

// The file that running `name` starts: `name` itself when it holds a "/",
// else the first executable regular file of that name in a directory of
// `path` (a list of directories split by ":"; SearchPath when none is given).
// An empty PATH entry is skipped, not taken as the working directory: a
// program picked up from wherever the agent happens to stand is not one we
// want to run, nor one that `check`, standing elsewhere, could vouch for.
// Fails with `exec: "NAME": executable file not found in $PATH`.
Result<std::string> LookPath(const std::string& name);
Result<std::string> LookPath(const std::string& name, std::string_view path);

// `name` is found by LookPath. The program gets the agent's environment
// without API_TOKEN, with SearchPath as its PATH.
Outcome Run(const std::string& name, const std::vector<std::string>& args, const Options& options);

}  // namespace quendril::process

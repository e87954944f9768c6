#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "app/utils/print/print.hpp"

// The process-wide leveled logger on standard error. Levels as the printed
// lines have them; every line leaves in one write, and lines from several
// threads never interleave.
namespace quendril::log {

using Level = quendril::Level;

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Writer = std::function<void(std::string_view line)>;

  struct Options {
    Clock now;              // empty: the system clock
    bool terminal = false;  // the short coloured form instead of key=value
    Writer write;           // empty: standard error, through PrintError with the line's level
  };

  explicit Logger(Options options);

  void Log(Level level, std::string_view message);

  // Swaps in other settings and restarts the seconds counter of the
  // coloured form; hands back the settings it replaced.
  Options Reset(Options options);

 private:
  std::string Line(Level level, std::string_view message) const;

  mutable std::mutex mu_;
  Options options_;
  std::chrono::system_clock::time_point start_;
};

// The logger every module writes through: standard error, the system clock, and
// the coloured form when standard error is a terminal.
Logger& Default();

// Default settings for standard error as it stands now.
Logger::Options StandardErrorOptions();

template <class... Args>
void Info(fmt::format_string<Args...> format, Args&&... args) {
  Default().Log(Level::Info, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void Error(fmt::format_string<Args...> format, Args&&... args) {
  Default().Log(Level::Error, fmt::format(format, std::forward<Args>(args)...));
}

// The pieces of a line, visible for tests of their exact form.

// RFC 3339 in the local zone to whole seconds, "Z" for a zero offset.
std::string FormatTime(std::chrono::system_clock::time_point t);
// A value as it stands after "msg=": bare when made only of letters, digits and
// - . _ / @ ^ +, otherwise quoted and escaped.
std::string FormatValue(std::string_view value);
// A double-quoted literal with backslash escapes for quotes, backslashes,
// control characters, invalid UTF-8 and unprintable code points.
std::string Quote(std::string_view text);

}  // namespace quendril::log

#include "app/log/log.hpp"

#include <unistd.h>

#include <ctime>

#include "app/utils/print/print.hpp"
#include "app/utils/utf8/utf8.hpp"

namespace quendril::log {
namespace {

constexpr size_t kMessageColumns = 44;
constexpr char kHex[] = "0123456789abcdef";

bool BareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Code points that an operator could not see or tell apart in a log line:
// controls, spaces other than the ASCII blank, format characters, private use
// and noncharacters. Unassigned code points are taken as printable.
bool Printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  struct Span {
    char32_t lo, hi;
  };
  static constexpr Span kHidden[] = {
      {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const auto& s : kHidden) {
    if (r >= s.lo && r <= s.hi) return false;
  }
  return true;
}

void AppendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// The letter of a control character's short escape (\n for a line feed), or 0.
char NamedEscape(char32_t r) {
  constexpr std::string_view kNamed = "\a\b\f\n\r\t\v";
  constexpr std::string_view kLetters = "abfnrtv";
  const size_t at = r < 0x80 ? kNamed.find(static_cast<char>(r)) : std::string_view::npos;
  return at == std::string_view::npos ? 0 : kLetters[at];
}

std::string_view Named(Level level) {
  switch (level) {
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      break;
  }
  return "info";
}

std::string_view Colored(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31mERRO\x1b[0m";
    case Level::Warning:
      return "\x1b[33mWARN\x1b[0m";
    case Level::Info:
      break;
  }
  return "\x1b[36mINFO\x1b[0m";
}

size_t RuneCount(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += utf8::Decode(text.substr(i)).width) ++n;
  return n;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto [r, width] = utf8::Decode(text.substr(i));
    if (r == utf8::kInvalid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[i]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (Printable(r)) {
      out.append(text.substr(i, width));
    } else if (const char letter = NamedEscape(r); letter != 0) {
      out += '\\';
      out += letter;
    } else if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      AppendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, r, 4);
    } else {
      out += "\\U";
      AppendHex(out, r, 8);
    }
    i += width;
  }
  out += '"';
  return out;
}

std::string FormatValue(std::string_view value) {
  for (unsigned char c : value) {
    if (!BareChar(c)) return Quote(value);
  }
  return std::string(value);
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long offset = tm.tm_gmtoff / 60;
  if (offset == 0) return out + "Z";
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return out + fmt::format("{}{:02d}:{:02d}", sign, offset / 60, offset % 60);
}

Logger::Logger(Options options) { Reset(std::move(options)); }

Logger::Options Logger::Reset(Options options) {
  if (!options.now) options.now = [] { return std::chrono::system_clock::now(); };
  std::lock_guard lock(mu_);
  std::swap(options_, options);
  start_ = options_.now();
  return options;
}

std::string Logger::Line(Level level, std::string_view message) const {
  const auto now = options_.now();
  if (options_.terminal) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
    std::string line = fmt::format("{}[{:04d}] ", Colored(level), elapsed);
    // Messages carry server text (a common name inside a path) and program
    // output: escaped, neither can start a line or drive the terminal. The
    // level's colours are the only sequences this form writes.
    const std::string shown = Escaped(message);
    line.append(shown);
    // Columns are counted in code points, so a line with an emoji lines up
    // with one without.
    const size_t runes = RuneCount(shown);
    if (runes < kMessageColumns) line.append(kMessageColumns - runes, ' ');
    line += " \n";
    return line;
  }
  return fmt::format("time=\"{}\" level={} msg={}\n", FormatTime(now), Named(level), FormatValue(message));
}

void Logger::Log(Level level, std::string_view message) {
  std::lock_guard lock(mu_);
  if (options_.write) {
    options_.write(Line(level, message));
  } else {
    PrintError(Line(level, message), level);
  }
}

Logger::Options StandardErrorOptions() {
  Logger::Options options;
  options.terminal = ::isatty(STDERR_FILENO) == 1;
  return options;
}

Logger& Default() {
  static Logger logger(StandardErrorOptions());
  return logger;
}

namespace {
// The coloured form counts seconds from the start of the process, not from the
// first line logged.
[[maybe_unused]] const bool kStartedWithProcess = (Default(), true);
}  // namespace

}  // namespace quendril::log

#include "app/utils/print/print.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>

#include "app/utils/utf8/utf8.hpp"

namespace quendril {
namespace {

// Characters that reorder what follows them or break a line where a log
// reader or an editor shows it: a value could look like another, or like a
// line of its own.
bool reorders(char32_t c) {
  return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

// Text made only of PEM's lines: BEGIN and END lines, base64, empty lines.
bool looksLikePEM(std::string_view text) {
  bool begun = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("-----BEGIN ") || line.starts_with("-----END ")) {
      const std::string_view label = line.substr(line.find(' ') + 1);
      if (!label.ends_with("-----") ||
          label.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -") != std::string_view::npos)
        return false;
      begun = true;
      continue;
    }
    if (line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
        std::string_view::npos)
      return false;
  }
  return begun;
}

std::string escape(std::string_view text, bool keepLines) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const utf8::Rune r = utf8::Decode(text);
    const char c = text[0];
    if (r.value == utf8::kInvalid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else if (keepLines && (c == '\n' || (c == '\r' && text.size() > 1 && text[1] == '\n'))) {
      out.append(text.substr(0, c == '\r' ? 2 : 1));
      text.remove_prefix(c == '\r' ? 2 : 1);
      continue;
    } else if (std::string e = EscapeOf(r.value); !e.empty()) {
      out += e;
    } else {
      out.append(text.substr(0, r.width));
    }
    text.remove_prefix(r.width);
  }
  return out;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::atomic<int> leastShown{static_cast<int>(Level::Info)};

// The journal's stream as SetJournalStream was told it; none until then.
std::atomic<bool> journalNamed{false};
std::atomic<uintmax_t> journalDevice{0}, journalInode{0};

// The journal reads a priority only at the start of a line, and gives a line
// without one the default: every line of the text carries it.
std::string prefixed(std::string_view text, Level level) {
  const std::string prefix = "<" + std::to_string(static_cast<int>(level)) + ">";
  std::string out;
  out.reserve(text.size() + prefix.size());
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const size_t taken = end == std::string_view::npos ? text.size() : end + 1;
    out += prefix;
    out.append(text.substr(0, taken));
    text.remove_prefix(taken);
  }
  return out;
}

void emit(int fd, std::string_view text, Level level) {
  if (static_cast<int>(level) > leastShown.load(std::memory_order_relaxed)) return;
  if (IsJournal(fd)) {
    writeAll(fd, prefixed(text, level));
  } else {
    writeAll(fd, text);
  }
}

}  // namespace

std::optional<Level> LevelNamed(std::string_view name) {
  if (name == "error") return Level::Error;
  if (name == "warning") return Level::Warning;
  if (name == "info") return Level::Info;
  return std::nullopt;
}

void SetLeastShown(Level least) { leastShown.store(static_cast<int>(least), std::memory_order_relaxed); }

void SetJournalStream(std::string_view stream) {
  const size_t colon = stream.find(':');
  uintmax_t dev = 0, ino = 0;
  const auto number = [](std::string_view digits, uintmax_t& out) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
  };
  const bool named = colon != std::string_view::npos && number(stream.substr(0, colon), dev) &&
                     number(stream.substr(colon + 1), ino);
  journalNamed.store(false, std::memory_order_relaxed);
  if (!named) return;
  journalDevice.store(dev, std::memory_order_relaxed);
  journalInode.store(ino, std::memory_order_relaxed);
  journalNamed.store(true, std::memory_order_release);
}

bool IsJournal(int fd) {
  // Asked at every line rather than once: the answer costs a stat, and a
  // descriptor redirected later is seen as it is.
  if (!journalNamed.load(std::memory_order_acquire)) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<uintmax_t>(st.st_dev) == journalDevice.load(std::memory_order_relaxed) &&
         static_cast<uintmax_t>(st.st_ino) == journalInode.load(std::memory_order_relaxed);
}

void Print(std::string_view text, Level level) {
  std::fflush(stdout);  // anything buffered by stdio goes out first
  emit(1, text, level);
}

void PrintError(std::string_view text, Level level) {
  std::fflush(stderr);
  emit(2, text, level);
}

std::string Counted(long long n, std::string_view unit) {
  return std::to_string(n) + " " + std::string(unit) + (n == 1 ? "" : "s");
}

std::string Escaped(std::string_view text) { return escape(text, false); }

std::string EscapedEndingBreakKept(std::string_view text) {
  if (text.ends_with('\n')) return Escaped(text.substr(0, text.size() - 1)) + "\n";
  return Escaped(text);
}

std::string OutputLine(std::string_view output, size_t limit) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r' || output.back() == ' '))
    output.remove_suffix(1);
  if (output.size() > limit) {
    output.remove_prefix(output.size() - limit);
    if (size_t line = output.find('\n'); line != std::string_view::npos && line + 1 < output.size()) {
      output.remove_prefix(line + 1);
    } else {
      while (!output.empty() && (static_cast<unsigned char>(output.front()) & 0xC0) == 0x80)
        output.remove_prefix(1);
    }
  }
  std::string shown;
  while (true) {
    const size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    shown += Escaped(line);
    if (nl == std::string_view::npos) break;
    shown += " | ";
    output.remove_prefix(nl + 1);
  }
  return shown;
}

std::string EscapeOf(char32_t c) {
  if (c >= '\a' && c <= '\r') {
    return {'\\', "abtnvfr"[c - '\a']};  // the short escapes of \a (7) to \r (13), in code order
  }
  if (c < 0x20 || c == 0x7f) return fmt::format("\\x{:02x}", static_cast<unsigned>(c));
  // C1 controls: some terminals take U+009B as the start of a sequence.
  if ((c >= 0x80 && c <= 0x9f) || reorders(c)) return fmt::format("\\u{:04x}", static_cast<unsigned>(c));
  return {};
}

std::string EscapedFileText(std::string_view text) { return escape(text, looksLikePEM(text)); }

}  // namespace quendril

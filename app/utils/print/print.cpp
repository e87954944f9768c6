#include "app/utils/print/print.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

void Print(std::string_view text) {
  std::fflush(stdout);  // anything buffered by stdio goes out first
  writeAll(1, text);
}

void PrintError(std::string_view text) {
  std::fflush(stderr);
  writeAll(2, text);
}

std::string Counted(long long n, std::string_view unit) {
  return std::to_string(n) + " " + std::string(unit) + (n == 1 ? "" : "s");
}

std::string Escaped(std::string_view text) { return escape(text, false); }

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

/*
 * Turns values into text that PowerShell reads literally, runs scripts through the caller's runner
 * and checks that a PFX path leads somewhere. Literal and EscapeWildcards deal with different
 * readers, the quote parser and the pattern matcher, so a value inside a quoted -like pattern
 * needs EscapeWildcards first and Literal around the result.
 */
#include "app/installers/windows/windows.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "app/utils/file/file.hpp"

namespace quendril::installers::windows {

std::string Literal(std::string_view value) {
  // U+2018 to U+201B, all of the form E2 80 98..9B.
  auto typographicQuote = [&](size_t i) {
    // The length test comes first, so a sequence cut off at the end of `value` is copied as plain
    // bytes.
    return i + 2 < value.size() && value[i] == '\xE2' && value[i + 1] == '\x80' &&
           static_cast<unsigned char>(value[i + 2]) >= 0x98 &&
           static_cast<unsigned char>(value[i + 2]) <= 0x9B;
  };
  std::string out = "'";
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\'') {
      out += "''";
    } else if (typographicQuote(i)) {
      const std::string_view quote = value.substr(i, 3);
      out.append(quote).append(quote);
      // Together with the loop's own step this passes the three bytes just doubled.
      i += 2;
    } else {
      out += value[i];
    }
  }
  out += '\'';
  return out;
}

std::string EscapeWildcards(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '`') out += '`';
    out += c;
  }
  return out;
}

console::CommandResult RunScript(const console::Runner& run, const std::string& script) {
  return run("powershell", {"-Command", script}, console::Output::Parsed);
}

Result<std::string> ValidatePFX(const std::string& pfxPath) {
  if (pfxPath.empty()) return Fail(Error("invalid internal state: PFX file path is empty"));
  struct stat st {};
  // An unusable path counts as EINVAL and never reaches stat.
  const int err = !PathUsable(pfxPath) ? EINVAL : (::stat(pfxPath.c_str(), &st) == 0 ? 0 : errno);
  if (err == 0) return pfxPath;
  if (err == ENOENT) return Fail(Errorf("PFX file not found: {}", pfxPath));
  Error cause = PathError("stat", pfxPath, err);
  return Fail(Error::Wrap("cannot access PFX file: " + cause.Message(), cause));
}

std::string TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "";
  const size_t last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace quendril::installers::windows

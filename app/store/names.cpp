/*
 * Makes a directory name from a common name and an ID, and reads the ID back from its end.
 */
#include "app/store/names.hpp"

#include <fmt/format.h>

#include <charconv>

namespace quendril::store {

std::string SanitizeName(std::string_view commonName) {
  std::string out;
  out.reserve(commonName.size());
  // "*.example.com" with ID 7 ends up as "_wc.example.com_7".
  for (char c : commonName) {
    if (c == '*') {
      out += "_wc";
    } else if (c == '/' || c == '\\') {
      out += '_';
    } else {
      out += c;
    }
  }
  return out;
}

std::string DirName(std::string_view commonName, int64_t id) {
  return fmt::format("{}_{}", SanitizeName(commonName), id);
}

std::optional<int64_t> IdOf(std::string_view dirName) {
  // The last underscore counts, because the common name may hold others.
  size_t underscore = dirName.rfind('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  const char* first = dirName.data() + underscore + 1;
  const char* last = dirName.data() + dirName.size();
  int64_t id = 0;
  auto [end, ec] = std::from_chars(first, last, id);
  if (ec != std::errc() || end != last || first == last) return std::nullopt;
  return id;
}

bool NamesID(std::string_view dirName, int64_t id) {
  // Stricter than IdOf: "a_007" reads as 7 there, but does not end in "_7" and is refused here.
  const std::string suffix = "_" + std::to_string(id);
  return dirName.ends_with(suffix);
}

}  // namespace quendril::store

#include "app/store/names.hpp"

#include <fmt/format.h>

namespace quendril::store {

std::string SanitizeName(std::string_view commonName) {
  std::string out;
  out.reserve(commonName.size());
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

}  // namespace quendril::store

#include "app/utils/error/error.hpp"

#include <cctype>
#include <cstring>

namespace quendril {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // strerror capitalises its first word; reports read better in running text
  // without it, and that is the form operators see in every other message.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error PathError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + ErrnoText(err), err);
}

}  // namespace quendril

#pragma once

#include <string>
#include <string_view>

#include "app/utils/error/error.hpp"

namespace quendril {

// True when the text (a path, or an argument for a program) can be handed to
// the system as it is: it holds no NUL byte, which would otherwise cut it short.
inline bool PathUsable(std::string_view path) { return path.find('\0') == std::string_view::npos; }

// The whole content of a file; errors name the operation and the path
// ("open /x: no such file or directory"). A path holding a NUL byte is refused.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace quendril

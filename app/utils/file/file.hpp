#pragma once

#include <string>

#include "app/utils/error/error.hpp"

namespace quendril {

// The whole content of a file; errors name the operation and the path
// ("open /x: no such file or directory"). A path holding a NUL byte is refused.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace quendril

#pragma once

#include <string>

#include "app/utils/error/error.hpp"

namespace quendril::store {

// Creates the directory and any missing parents with permission bits 0755
// (before the umask). An existing directory is no error.
Result<void> MakeDirs(const std::string& path);

// One-step backup rotation of `dir`: when dir/`marker` exists, the former backup
// is removed and the live subdirectory `live` is renamed to "backup". Failures
// are ignored; the live subdirectory is then used again. `live` is not created anew.
void Rotate(const std::string& dir, const std::string& live, const std::string& marker);

}  // namespace quendril::store

#pragma once

#include <cstdlib>
#include <string>

namespace quendril::api {

// The value of an environment variable, empty when unset; read at every call.
inline std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace quendril::api

#pragma once

#include <string>

#include "app/utils/error/error.hpp"

namespace quendril::api::heartbeat {

// The version the agent announces in every heartbeat: the build's (CMake's
// project version, "v" in front), which `version` and the package show too.
inline constexpr const char* kVersion = QUENDRIL_VERSION;

// The server's answer to a heartbeat.
struct Answer {
  int StatusCode = 0;
  std::string Status;  // "401 Unauthorized"
};

// POST {API_URL}/heartbeat (the shared client's server URL) with
// {"version": kVersion}; the answer's body is not read. Fails only when the
// exchange itself does.
Result<Answer> Send();

// Send, with any status but 200 a failure "API error: STATUS".
Result<void> Heartbeat();

}  // namespace quendril::api::heartbeat

#pragma once

#include "app/utils/error/error.hpp"

namespace quendril::api::heartbeat {

// The version the agent announces in every heartbeat.
inline constexpr const char* kVersion = "v1.2.2";

// POST {API_URL}/heartbeat with {"version": kVersion}; the answer's body is not read.
Result<void> Heartbeat();

}  // namespace quendril::api::heartbeat

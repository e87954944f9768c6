#pragma once

#include <string>

#include "app/utils/error/error.hpp"

namespace quendril::bootstrap {

// Start-up: fixes the base directory, takes the agent lock there for the
// process's life (store::LockAgent), loads config/.env and
// config/certificates.yaml, and makes the shared client from API_TOKEN. Ends
// the process on failure: status 1 for the environment file, 2 otherwise
// (another agent running there included).
void Init();

// Holds back the lines below the level that LOG_LEVEL's value names; unset
// or empty, every line is written. Any other value is said on standard error,
// and every line is written.
void ApplyLogLevel(const std::string& value);

// The same for the executable at `executable` (an absolute path, links
// resolved), its directory the base directory, but without the lock.
void InitFrom(const std::string& executable);

}  // namespace quendril::bootstrap

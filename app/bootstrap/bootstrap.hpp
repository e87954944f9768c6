#pragma once

#include <string>

#include "app/utils/error/error.hpp"

namespace quendril::bootstrap {

// Start-up: fixes the base directory, loads config/.env and
// config/certificates.yaml, and makes the shared client from API_TOKEN. Ends
// the process on failure: status 1 for the environment file, 2 otherwise.
void Init();

// The same for the executable at `executable` (an absolute path, links
// resolved): its directory is the base directory.
void InitFrom(const std::string& executable);

}  // namespace quendril::bootstrap

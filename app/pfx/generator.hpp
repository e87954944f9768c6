#pragma once

#include <string>

#include "app/utils/error/error.hpp"

namespace quendril::pfx {

// Bundles the certificate, its key and, when `chainFile` names something that
// exists, the chain into a PFX file with an empty export password by running
// openssl (no time limit). On failure the error carries the run's error as its
// cause and openssl's own output after a line break. Prints nothing.
Result<void> Generate(const std::string& certFile, const std::string& keyFile, const std::string& chainFile,
                      const std::string& pfxFile);

}  // namespace quendril::pfx

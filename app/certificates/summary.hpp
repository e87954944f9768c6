#pragma once

#include "app/certificates/types.hpp"
#include "app/utils/error/error.hpp"

namespace quendril::certificates {

// Writes the operator's summary of a downloaded certificate on standard output:
// thirteen lines, file members shortened to 40 bytes, the private key never shown.
void Print(const Certificate& certificate);

// Fails with "invalid certificate: missing required files: [...]" naming, in
// order, which of cert, chain and fullchain are empty.
Result<void> ValidateFiles(const CertificateFiles& files);

}  // namespace quendril::certificates

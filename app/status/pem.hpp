#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "app/utils/error/error.hpp"

// Reading stored PEM material in-process, with the TLS library the agent
// already links, rather than running a program per file.
namespace quendril::status {

struct CertificateFacts {
  std::string CommonName;  // the subject's first common name; empty when it has none
  std::string Serial;      // upper-case hexadecimal, as `openssl x509 -serial` shows it
  std::chrono::system_clock::time_point NotAfter;
};

// The facts of the first certificate in the PEM text; blocks of other kinds
// before it (a key in a combined file) are skipped.
Result<CertificateFacts> ReadCertificate(std::string_view pem);

// Whether the private key in `keyPem` belongs to the first certificate in
// `certPem`. An encrypted key is never decrypted (no passphrase is asked for)
// and fails to read.
Result<bool> KeyMatches(std::string_view certPem, std::string_view keyPem);

// Whether the first certificates of the two PEM texts are the same certificate.
Result<bool> SameFirstCertificate(std::string_view aPem, std::string_view bPem);

}  // namespace quendril::status

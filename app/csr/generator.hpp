#pragma once

#include <cstdint>
#include <string>

#include "app/utils/error/error.hpp"

namespace quendril::csr {

// Makes a fresh 2048-bit RSA key and a CSR for `domain` with openssl, keeping
// the previous pair as backup, and returns the CSR's PEM text. The key stays
// in the certificate's key directory.
Result<std::string> Generate(int64_t id, const std::string& domain);

// The request's subject: the domain as the common name, then ORG, COUNTRY,
// STATE and LOCALITY read from the environment at each call (unset reads as
// empty), each with "/", "+" and "\" escaped so that all of it stays one
// attribute of its own field.
std::string BuildSubject(const std::string& domain);

}  // namespace quendril::csr

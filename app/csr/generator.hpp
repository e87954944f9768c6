#pragma once

#include <cstdint>
#include <string>

#include "app/store/intent.hpp"
#include "app/utils/error/error.hpp"

namespace quendril::csr {

// How the key of a signing request comes about: certificates.yaml's key_type
// and reuse_key for the certificate.
struct KeyChoice {
  std::string keyType;  // a name of config::kKeyTypes; empty: the 2048-bit RSA key of `openssl genrsa`
  bool reuse = false;   // the current key, kept as it is; no new one is made
};

// The choice certificates.yaml makes for certificate `id` (the default when it
// has no entry).
KeyChoice ConfiguredFor(int64_t id);

// Makes a fresh key and a CSR for `domain` with openssl, keeping the previous
// pair as backup, and returns the CSR's PEM text. The key stays in the
// certificate's key directory. The key is the one certificates.yaml chooses
// for `id` (ConfiguredFor). Each step that puts something live is recorded
// in `operation` first.
Result<std::string> Generate(int64_t id, const std::string& domain, store::Operation& operation);

// The same with the key chosen by `key`. With `reuse`, the CSR is made from the
// current key, which neither changes nor moves to backup (the CSR still does);
// a certificate without a current key fails, since a key made in its place
// would not be the one the operator meant to keep.
Result<std::string> Generate(int64_t id, const std::string& domain, const KeyChoice& key,
                             store::Operation& operation);

// The request's subject: the domain as the common name, then ORG, COUNTRY,
// STATE and LOCALITY read from the environment at each call (unset reads as
// empty), each with "/", "+" and "\" escaped so that all of it stays one
// attribute of its own field.
std::string BuildSubject(const std::string& domain);

}  // namespace quendril::csr

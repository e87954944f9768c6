#pragma once

#include <cstdint>
#include <string>

#include "app/config/settings.hpp"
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
// for `id` (ConfiguredFor); the subject is BuildSubject's. Each step that puts
// something live is recorded in `operation` first.
Result<std::string> Generate(int64_t id, const std::string& domain, const config::Subject& subject,
                             store::Operation& operation);

// The same with the key chosen by `key`. With `reuse`, the CSR is made from the
// current key, which neither changes nor moves to backup (the CSR still does).
// A certificate that never had a key (data/ keeps nothing of it:
// store::AnythingKept) gets its first one, of `keyType`, as without `reuse`;
// one whose current key is missing while anything else of it is kept fails,
// since a key made in its place would not be the one the operator meant to
// keep. A failed openssl step's error is the run's ("exit status 1") followed
// by "; openssl said: " and the end of its output (OutputLine); a key or
// request that openssl left empty or cut short (a full disk) fails too.
Result<std::string> Generate(int64_t id, const std::string& domain, const KeyChoice& key,
                             const config::Subject& subject, store::Operation& operation);

// The request's subject: the domain as the common name, then the settings'
// organisation, country, state and locality (ORG, COUNTRY, STATE, LOCALITY;
// unset reads as empty), each with "/", "+" and "\" escaped so that all of it
// stays one attribute of its own field.
std::string BuildSubject(const std::string& domain, const config::Subject& subject);

}  // namespace quendril::csr

#pragma once

#include <string>
#include <string_view>

#include "app/config/types.hpp"
#include "app/store/types.hpp"
#include "app/utils/error/error.hpp"

// The keystore of a server that reads its key and certificates from a PKCS#12
// file (Java's servers among them): the key and the certificate under one
// alias, with the chain, encrypted with AES-256-CBC under a key derived by
// PBKDF2, and a SHA-256 MAC, all under the password that the target's
// `password_file` holds. Made in-process, so that the password never stands on
// a command line.
namespace quendril::installers::pkcs12 {

// What is wrong with `password_file`'s value (a file others can read, one that
// cannot be read, an empty first line), empty when it is sound.
std::string PasswordFileProblem(const std::string& path);

// The keystore for the stored set at `location` with `target`'s password and
// alias (its `alias`, or else the certificate's common name).
Result<std::string> Content(const store::StoreLocation& location, const config::Installation& target);

// Whether `held` opens with `target`'s password and holds the stored key,
// certificate and chain under the target's alias. Each keystore is encrypted
// afresh, so bytes alone never tell.
Result<bool> Holds(std::string_view held, const store::StoreLocation& location,
                   const config::Installation& target);

}  // namespace quendril::installers::pkcs12

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quendril::store {

// The common name made fit for a directory name: every "*" becomes "_wc", every
// slash and backslash "_"; nothing else changes.
std::string SanitizeName(std::string_view commonName);

// The directory name a certificate's key, CSR and files are kept under:
// the sanitised common name, "_" and the certificate ID.
std::string DirName(std::string_view commonName, int64_t id);

}  // namespace quendril::store

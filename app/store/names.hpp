#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The names of the directories a stored certificate's files are kept under,
// "{name}_{id}", made and read back here alone.
namespace quendril::store {

// The common name made fit for a directory name: every "*" becomes "_wc", every
// slash and backslash "_"; nothing else changes.
std::string SanitizeName(std::string_view commonName);

// The directory name a certificate's key, CSR and files are kept under:
// the sanitised common name, "_" and the certificate ID.
std::string DirName(std::string_view commonName, int64_t id);

// The certificate ID a directory name ends in: the decimal number (a sign
// allowed) after its last "_", or nothing when there is none.
std::optional<int64_t> IdOf(std::string_view dirName);

// Whether `dirName` is a name DirName gives for `id`: the sanitised common
// name (empty too: the server may send none), "_" and the ID written as
// DirName writes it.
bool NamesID(std::string_view dirName, int64_t id);

}  // namespace quendril::store

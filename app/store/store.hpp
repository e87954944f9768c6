#pragma once

#include <string_view>

#include "app/certificates/types.hpp"
#include "app/store/types.hpp"

// The certificates and keys kept under data/: a live set and one backup each.
namespace quendril::store {

// Rotates the certificate's live set into backup and writes its non-empty file
// members into a fresh one; builds a PFX bundle when the server sent none but
// sent a certificate and chain. Reports nothing: what happened shows only in
// the files left behind.
void StoreCertificate(const certificates::Certificate& certificate);

// When the certificate came with a private key, rotates the key directory and
// writes the key as new/key.key (0600). Reports nothing.
void StorePrivateKey(const certificates::Certificate& certificate);

// The six paths of the certificate's stored files, whether or not they exist.
// Touches nothing on disk.
StoreLocation GetLocation(const certificates::Certificate& certificate);

// The same for the certificate stored under the directory name `dirName`.
StoreLocation LocationOf(std::string_view dirName);

}  // namespace quendril::store

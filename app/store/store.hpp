#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/certificates/types.hpp"
#include "app/store/disk.hpp"
#include "app/store/layout.hpp"
#include "app/store/types.hpp"
#include "app/utils/error/error.hpp"

// The certificates and keys kept under data/: a live set and one backup each.
// Every set is written whole beside the live one and flushed before it takes
// the live set's place (see PendingSet): a failure leaves the live set as it was.
namespace quendril::store {

// Stores what the certificate came with: the received private key (when there
// is one) and the certificate's non-empty file members, plus a PFX bundle built
// when the server sent none but sent a certificate and chain. Both sets are
// written completely before either becomes live; the first error (a full disk,
// a directory in the way) is returned and then nothing live has changed.
Result<void> Store(const certificates::Certificate& certificate);

// The six paths of the certificate's stored files, whether or not they exist.
// Touches nothing on disk.
StoreLocation GetLocation(const certificates::Certificate& certificate);

// Whether data/ keeps anything of certificate `id`, under any name that ends
// in its ID (a common name may have changed): a key, a stored set or a
// signing request, live, backup or pending (any entry in such a directory),
// or a record of its installations. Empty directories, which a first attempt
// that failed leaves behind, do not count. Only what the agent's user can
// delete is looked at: nothing in a target's folder. Fails when a directory
// cannot be read, since the answer is then not known.
Result<bool> AnythingKept(int64_t id);

// A key and its signing request being made for the certificate stored under
// `dirName`: a program writes them at KeyPath and CSRPath, and Commit puts both
// live (the key first), each flushed with its directory before the former
// pair moves to backup.
class KeyAndCSR {
 public:
  static Result<KeyAndCSR> Begin(std::string_view dirName);
  std::string KeyPath() const;
  std::string CSRPath() const;
  Result<void> Commit();

 private:
  KeyAndCSR(std::string dirName, PendingSet key, PendingSet csr)
      : dirName_(std::move(dirName)), key_(std::move(key)), csr_(std::move(csr)) {}
  std::string dirName_;
  PendingSet key_;
  PendingSet csr_;
};

}  // namespace quendril::store

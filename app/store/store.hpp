#pragma once

#include <cstdint>
#include <optional>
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

// How an installation's sets take the live place, as the caller who knows
// what the targets serve decides.
struct StorePlan {
  // No target serves the live set and one serves the backup: the new set
  // replaces the live one and the backup stays, so that what the targets
  // serve is still stored.
  bool keepBackup = false;
  // No key came with the certificate and the previous key (the backup) is
  // the one that belongs to it (a restore put the other back): the two keys
  // trade places with the new set.
  bool keyFromBackup = false;
};

// Stores what the certificate came with: the received private key (when there
// is one) and the certificate's non-empty file members, plus a PFX bundle built
// when the server sent none but sent a certificate and chain. Both sets are
// written completely before either becomes live, each step recorded in
// `operation` first; the first error (a full disk, a directory in the way, a
// record that could not be written) is returned and then nothing live has
// changed. What the server sent that the live set holds already (each file
// it sent, and its key, byte for byte) rotates nothing: the backup stays.
Result<void> Store(const certificates::Certificate& certificate, Operation& operation,
                   const StorePlan& plan = {});

// Whether the live set stored for the certificate is byte for byte what it
// came with (every file member sent, and the key when one was sent).
bool LiveIs(const certificates::Certificate& certificate);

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
// pair moves to backup, recorded in the operation first. Without a key (the
// current one reused) only the request turns over.
class KeyAndCSR {
 public:
  static Result<KeyAndCSR> Begin(std::string_view dirName, Operation& operation, bool withKey = true);
  std::string KeyPath() const;
  std::string CSRPath() const;
  Result<void> Commit();

 private:
  KeyAndCSR(std::string dirName, Operation& operation, std::optional<PendingSet> key, PendingSet csr)
      : dirName_(std::move(dirName)), operation_(operation), key_(std::move(key)), csr_(std::move(csr)) {}
  std::string dirName_;
  Operation& operation_;
  std::optional<PendingSet> key_;
  PendingSet csr_;
};

}  // namespace quendril::store

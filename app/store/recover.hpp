#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/store/intent.hpp"
#include "app/utils/error/error.hpp"

// What the next start does with what a kill or a stop cut, on the store's
// side: the record's names held to the store's layout, the sets it was
// putting live completed (or a CSR update's undone), and one target file at a
// time brought forward (its new file in place) or back (its previous one),
// each only where the name has the agent's own form and holds the very file
// recorded. Which target a record may name, and what runs once its files
// stand, is app/targets/recover.hpp's.
namespace quendril::store {

// Whether the store's part of `record` names only what the store's layout
// derives from its certificate's folder name: its folder name itself, the
// folders a rename moves (of the same certificate), the sets (their
// directories and live names, and the agent's own form of a pending name).
// The error says what was refused.
Result<void> CheckStorePart(const Intent& record);

// What completing the store's part gave.
struct StoreRecovered {
  bool sets = false;    // the record named sets under data/: completed, or undone
  bool undone = false;  // a CSR_UPDATE's key and CSR were set aside
};

// Completes the moves and the sets of a checked record: each set the record
// names is put live (each was whole and flushed before the record named
// it), or, for a CSR update whose CSR had not left, set aside. Fails, moving
// nothing more, when a set is not in a state the record knows.
Result<StoreRecovered> CompleteStorePart(const Intent& record);

// Whether the file names of `f` (its final name, the fresh file's and the
// previous file's hidden names) have the form the agent gives them, and an
// identity is recorded for the previous file. The error says what not.
Result<void> CheckFileNames(const FilePlace& f);

// One target file settled, each step only where the directory is the one
// recorded (device and inode) and a hidden name holds the file recorded under
// it; what could not be done, empty when all was.
// Forward: the fresh file takes the final name; the previous file stays under
// its hidden name until DropPrevious.
std::string PutForward(const FilePlace& f);
// The previous file's hidden name removed (once the new file stands).
std::string DropPrevious(const FilePlace& f);
// The fresh files made beside the destination removed (before anything was
// renamed): the agent's own names, files of the agent's user or in a folder
// only root and the agent's user can write.
void RemoveFresh(const FilePlace& f);
// The previous files back as a set, the last first: when one hidden name no
// longer holds the previous file, none moves; the fresh files are removed.
std::string PutBackFiles(std::span<const FilePlace> files);

// The agent's hidden files that a cut left beside `name` in the folder `dir`
// (links resolved) when no record says which: at most one previous file
// (".NAME.<16 hex>.old") and the fresh ones (".NAME.<16 hex>.tmp"), as
// FilePlace of a rollback (identities taken now). None found: nothing to do.
// In a folder that others than root and the agent's user can write, only
// files of the agent's user are taken. Fails when more than one previous
// file lies there (which to put back cannot be told).
Result<std::optional<FilePlace>> FindLeftFiles(const std::string& destination, const std::string& dir,
                                               const std::string& name);

// The store of `dirName` after a cut that left no readable record: each of
// its three kinds of set has its live set again (a set aside by a restore's
// or an installation's renames put back under the live name, a pending set
// that may hold the former live set kept as the backup when there is none,
// others removed), then the live key made the one that belongs to the live
// certificate where the previous key does. What it did, and what it could
// not (the second), one line each.
struct ScanOutcome {
  std::vector<std::string> done;
  std::vector<std::string> trouble;
};
ScanOutcome RestoreStoreByScan(std::string_view dirName);

// The stored certificates' folder names (under data/certificates, private
// and csr), sorted, for a scan that has no record to name one.
std::vector<std::string> StoredFolderNames();

}  // namespace quendril::store

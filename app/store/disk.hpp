#pragma once

#include <string>
#include <string_view>

#include "app/store/intent.hpp"
#include "app/store/layout.hpp"
#include "app/utils/error/error.hpp"

namespace quendril::store {

// Creates the directory and any missing parents with permission bits 0755
// (before the umask). An existing directory is no error.
Result<void> MakeDirs(const std::string& path);

// Flushes a file's content to disk; an error names the operation and the path.
Result<void> SyncFile(const std::string& path);

// Flushes a directory's entries to disk, so that names made or moved in it
// survive a crash.
Result<void> SyncDir(const std::string& path);

// A set of files made in a hidden directory beside the live set of `sets` and
// put in its place whole. Until Commit the live set is untouched, so a crash or
// a full disk at any instant leaves the old live set or the new one, never a
// mix or a truncated file.
// Brings a set swap to its end from wherever it stands: not begun, cut after
// any rename of the normal road or of the road without RENAME_EXCHANGE, or
// done (then nothing moves). The directories are recognised by their inodes,
// so a name that holds something else is refused, never moved. sets.dir is
// flushed last. Both the normal road and the recovery after a kill take it.
Result<void> CompleteSwap(const SetSwap& swap);

// Undoes a set swap from wherever it stands: the former set live again and
// the new one as the backup (where there was no former set, the new one stays
// live). Recognises the states of its own exchange too, so that it can be
// taken again after a kill.
Result<void> UndoSwap(const SetSwap& swap);

// Removes the pending sets under data/ (hidden directories ending in
// ".pending") and the fresh files of the installation records: what a kill
// left before its record was written, or what a completed record no longer
// names. For the start, under the operation lock.
void SweepPending();

// Whether the swap has nothing left to do.
bool SwapDone(const SetSwap& swap);

// The inode number of the directory entry `path` (not followed); 0 when there is none.
int64_t InodeOf(const std::string& path);

class PendingSet {
 public:
  // Creates sets.dir (0755, with parents) and the fresh pending directory in it.
  static Result<PendingSet> Begin(const SetDirs& sets);

  PendingSet(PendingSet&& other) noexcept;
  PendingSet& operator=(PendingSet&&) = delete;
  PendingSet(const PendingSet&) = delete;
  PendingSet& operator=(const PendingSet&) = delete;
  // Removes the pending directory and what it holds unless Commit moved it.
  ~PendingSet();

  // Where file `name` of the set is made; for programs that write it themselves.
  std::string PathOf(std::string_view name) const;
  // Makes file `name` of the set with `content` (0600) and flushes it.
  Result<void> Write(std::string_view name, std::string_view content);

  // Flushes every file of the set and the pending directory, then puts the set
  // live with the one-step rotation: when the live set holds its marker, the
  // former backup is removed and the live set becomes the backup as the new set
  // takes its name (in one exchange where the file system offers it);
  // otherwise the set's files are moved into the existing live directory, over
  // those of the same names, leaving its other files. sets.dir is flushed
  // last. On an error before anything moved, the live set is as it was.
  // Prepare then Swap.
  Result<void> Commit();

  // Flushes every file of the set and the pending directory, and tells what
  // putting it live will move (for the intent record); nothing moves yet.
  Result<SetSwap> Prepare();
  // Puts the prepared set live (CompleteSwap).
  Result<void> Swap(const SetSwap& swap);

 private:
  PendingSet(SetDirs sets, std::string pending);

  SetDirs sets_;
  std::string pending_;  // full path; empty once nothing is left to remove
};

}  // namespace quendril::store

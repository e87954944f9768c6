#pragma once

#include <string>
#include <string_view>

#include "app/store/intent.hpp"
#include "app/store/layout.hpp"
#include "app/utils/error/error.hpp"
#include "app/utils/fd/fd.hpp"

namespace quendril::store {

// Creates the directory and any missing parents with permission bits 0755
// (before the umask). An existing directory is no error.
Result<void> MakeDirs(const std::string& path);

// Flushes a file's content to disk; an error names the operation and the path.
Result<void> SyncFile(const std::string& path);

// Flushes a directory's entries to disk, so that names made or moved in it
// survive a crash.
Result<void> SyncDir(const std::string& path);

// Opens a directory of the agent's own (not following a link): one that
// another user owns or that others than its owner can write to is refused,
// since what lies in it could have been put there by them. A missing one
// fails with the code ENOENT.
Result<Fd> OpenOwnDir(const std::string& path);

// Replaces file `name` of the directory open at `dirFd` (`dirPath` names it)
// with `text` whole (0600): written under a hidden fresh name, flushed,
// renamed, the directory flushed.
Result<void> WriteWholeAt(int dirFd, const std::string& dirPath, std::string_view name,
                          std::string_view text);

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

// Removes what a kill left half made where only the agent makes it: the
// record's own fresh file in data/ and, when a record names a stored
// certificate (`record`), the pending sets of that certificate's folders (and
// of the folders it moves from) and the fresh files of its installation
// records. Nothing else can be pending: every pending set is made after a
// record names its certificate. For the start, under the operation lock,
// once the record's sets are complete.
void SweepPending(const Intent* record);

// Removes the pending sets (the agent's own names) of every stored
// certificate's folders and the fresh files of every installation record:
// for a record that could not be read, which names none.
void SweepAllPending();

// Whether `entry` is the name a pending set of `live` has.
bool IsPendingName(std::string_view entry, std::string_view live);

// Whether the swap has nothing left to do.
bool SwapDone(const SetSwap& swap);

// The inode number of the directory entry `path` (not followed); 0 when there is none.
int64_t InodeOf(const std::string& path);

// A set of files made in a hidden directory beside the live set of `sets` and
// put in its place whole. Until Swap the live set is untouched, so a crash or
// a full disk at any instant leaves the old live set or the new one, never a
// mix or a truncated file.
class PendingSet {
 public:
  // Names the set's certificate in the operation's record (which is written
  // first when that is news), then creates sets.dir (0755, with parents) and
  // the fresh pending directory in it.
  static Result<PendingSet> Begin(const SetDirs& sets, Operation& operation);

  PendingSet(PendingSet&& other) noexcept;
  PendingSet& operator=(PendingSet&&) = delete;
  PendingSet(const PendingSet&) = delete;
  PendingSet& operator=(const PendingSet&) = delete;
  // Removes the pending directory and what it holds unless Swap moved it.
  ~PendingSet();

  // Where file `name` of the set is made; for programs that write it themselves.
  std::string PathOf(std::string_view name) const;
  // Makes file `name` of the set with `content` (0600) and flushes it.
  Result<void> Write(std::string_view name, std::string_view content);

  // Flushes every file of the set and the pending directory, and tells what
  // putting it live will move (for the intent record); nothing moves yet. The
  // rotation is one step: when the live set holds its marker, the former
  // backup is removed and the live set becomes the backup as the new set takes
  // its name (in one exchange where the file system offers it), or, with
  // `keepBackup`, the live set is dropped and the backup stays; otherwise the
  // set's files are moved into the existing live directory, over those of the
  // same names, leaving its other files.
  Result<SetSwap> Prepare(bool keepBackup = false);
  // Puts the prepared set live (CompleteSwap). On an error before anything
  // moved, the live set is as it was.
  Result<void> Swap(const SetSwap& swap);

 private:
  PendingSet(SetDirs sets, std::string pending);

  SetDirs sets_;
  std::string pending_;  // full path; empty once nothing is left to remove
};

}  // namespace quendril::store

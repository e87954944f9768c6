#pragma once

#include <string>
#include <string_view>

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
  Result<void> Commit();

 private:
  PendingSet(SetDirs sets, std::string pending);
  Result<void> moveInto(const std::string& liveDir);

  SetDirs sets_;
  std::string pending_;  // full path; empty once nothing is left to remove
};

}  // namespace quendril::store

#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/utils/error/error.hpp"
#include "app/utils/fd/fd.hpp"

// Writing a file on the host whole: the new content goes into a fresh file
// beside the destination, which is renamed over the destination only once it is
// complete and on disk. A reader (or a web server reloading) sees the old file
// or the new one, never a truncated mix, and a failure part-way leaves the old
// file as it was.
//
// The destination's directory may be writable by other local users. The fresh
// file is created exclusively and without following links, and a destination
// that is a symbolic link is followed only when root or the agent's own user
// owns the link: a link that someone else planted would otherwise make the
// agent (root) overwrite any file on the host, or write a private key where
// that user can read it.
namespace quendril::file {

// One replacement in progress. Errors from Begin concern creating the
// destination; errors from Write and Commit concern copying its content. Every
// error names the destination as configured, not the fresh file's name.
class Replacement {
 public:
  // Resolves the destination (following only links that root or this
  // process's user owns, wherever on the path they stand) and creates the
  // fresh file beside its final target: with `creationMode` (less the umask)
  // when there is no file yet, or with the owner, group, permissions and
  // SELinux label of the regular file it will replace. Fails here when the
  // destination is not a regular file, its directory does not exist, or the
  // old file could have been put there by someone else to be handed the new
  // one (owned by another user, or with other names, in a directory that
  // others than root and this user can write to). `handedTo`, the user the
  // new file will be given to (SetOwnership), may own the old file where no
  // one else can write to the directory: that is the file given to it the
  // last time.
  static Result<Replacement> Begin(const std::string& destination, mode_t creationMode,
                                   std::optional<uid_t> handedTo = std::nullopt);

  Replacement(Replacement&& other) noexcept;
  Replacement& operator=(Replacement&&) = delete;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  // Removes the fresh file unless Commit succeeded; after a commit, lets go of
  // the previous file.
  ~Replacement();

  // Before the first Write: the fresh file's owner, group and permission bits,
  // each when given, over those Begin gave it. Set on the open file, so that
  // no instant exists where its content is open to others than these.
  Result<void> SetOwnership(std::optional<uid_t> owner, std::optional<gid_t> group,
                            std::optional<mode_t> mode);

  // Appends to the fresh file.
  Result<void> Write(std::string_view data);
  // Flushes the fresh file to disk and closes it; the destination is untouched.
  // Flushing every file of a set first lets the set change by renames alone.
  Result<void> Flush();
  // Flushes (when not done yet), renames the fresh file over the destination
  // and flushes the directory. After a failure the destination is untouched.
  // The previous file is kept (by a hidden second name) while this object
  // lives, for Restore; Keep::Nothing drops that second name, which would
  // otherwise outlast a process that ends before this object goes.
  enum class Keep { Previous, Nothing };
  Result<void> Commit(Keep keep = Keep::Previous);
  // After a commit: puts the previous file back as it was (the same file, so
  // its bytes, owner and mode), or removes the destination when there was none.
  // The previous file is held open from Begin on: what lies under its hidden
  // name is put back only when it is that very file (device and inode), never
  // a file or link that someone put there in its place.
  Result<void> Restore();
  // Whether Restore would put the previous file back: fails, saying why, when
  // what lies under its hidden name is not that file.
  Result<void> CanRestore() const;

  // What a record of this replacement needs to find its files again after the
  // process ended: the directory they lie in (links resolved), the final
  // name, the fresh file's name and the name the previous file is kept by
  // from Commit on, and the identity of each.
  std::string DirPath() const;
  const std::string& Name() const { return name_; }
  const std::string& TempFile() const { return tempName_; }
  const std::string& KeptFile() const { return keepAs_; }
  ino_t FreshInode() const { return freshIno_; }
  // The previous file (O_PATH, it is not read through it); -1 when there was none.
  int PreviousFd() const { return prevFd_; }
  int DirFd() const { return dirFd_; }

 private:
  Replacement(std::string destination, std::string name, int dirFd, int fd, std::string tempName);
  void Discard();
  bool keptIsPrevious() const;

  std::string destination_;  // as configured, for error texts
  std::string name_;         // the final name within dirFd_, once links are followed
  int dirFd_ = -1;
  int fd_ = -1;
  std::string tempName_;  // within dirFd_
  std::string keptName_;  // the previous file's second name within dirFd_, once committed
  std::string keepAs_;    // the name keptName_ takes
  int prevFd_ = -1;       // the previous file, held so that its inode cannot be another file's
  ino_t freshIno_ = 0;
  bool canSyncDir_ = true;
  bool hadOld_ = false;
  bool committed_ = false;
};

// A fresh name beside `name` for a file or directory that is still being made:
// hidden (a leading dot keeps it out of the globs that servers include files
// by), unpredictable (a neighbour cannot take it first) and ending in `suffix`.
std::string TempName(std::string_view name, std::string_view suffix = "tmp");

// Whether `entry` is a name TempName gives for `name` and `suffix`: what the
// agent makes, and alone may remove, in a folder it writes.
bool IsTempName(std::string_view entry, std::string_view name, std::string_view suffix = "tmp");

// The file at `path` reached the way Replacement reaches a destination (links
// followed only when root or this user owns them), with what was found of it
// for the caller to judge: a regular file open for reading, without blocking
// (should it have become a FIFO, `st` says so); anything else unopened
// (`fd` -1).
struct Placed {
  Fd fd;
  struct stat st {};
  bool othersMayWrite = false;  // others than root and this user can write to its directory
};
Result<Placed> OpenPlaced(const std::string& path);

// The name of the user `uid`, "?" when it has none.
std::string OwnerName(uid_t uid);

// What `path` holds, reached the way Replacement reaches a destination (links
// followed only when root or this user owns them). Only a regular file is read,
// and at most `limit` bytes of it; a FIFO, device or socket fails at once,
// never blocking. A missing file fails with the code ENOENT.
Result<std::string> ReadPlaced(const std::string& path, size_t limit);
inline constexpr size_t kReadPlacedLimit = 16 << 20;

// The directory (links resolved as Replacement resolves them) and the name in
// it where `destination`'s fresh file would be made.
Result<std::pair<std::string, std::string>> ResolvedDir(const std::string& destination);

// Replaces `destination` with `content` whole (see Replacement).
Result<void> ReplaceWith(const std::string& destination, std::string_view content, mode_t creationMode);

}  // namespace quendril::file

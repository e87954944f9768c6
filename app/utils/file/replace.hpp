#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "app/utils/error/error.hpp"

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
  // others than root and this user can write to).
  static Result<Replacement> Begin(const std::string& destination, mode_t creationMode);

  Replacement(Replacement&& other) noexcept;
  Replacement& operator=(Replacement&&) = delete;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  // Removes the fresh file unless Commit succeeded.
  ~Replacement();

  // Appends to the fresh file.
  Result<void> Write(std::string_view data);
  // Flushes the fresh file to disk, renames it over the destination and
  // flushes the directory. After a failure the destination is untouched.
  Result<void> Commit();

 private:
  Replacement(std::string destination, std::string name, int dirFd, int fd, std::string tempName);
  void Discard();

  std::string destination_;  // as configured, for error texts
  std::string name_;         // the final name within dirFd_, once links are followed
  int dirFd_ = -1;
  int fd_ = -1;
  std::string tempName_;  // within dirFd_
  bool canSyncDir_ = true;
};

// Replaces `destination` with `content` whole (see Replacement).
Result<void> ReplaceWith(const std::string& destination, std::string_view content, mode_t creationMode);

}  // namespace quendril::file

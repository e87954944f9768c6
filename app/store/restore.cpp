/*
 * Exchanges a certificate's live set with its backup, and moves a stored certificate to a new
 * folder name. Both work in the same order: look at the disk and refuse what does not fit, write
 * the intended renames into the operation's record, save it, and only then rename. A directory's
 * inode number stands for its identity, and 0 for its absence. Keeping the save ahead of the first
 * rename is what lets an interrupted change be finished from the record.
 */
#include "app/store/restore.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "app/paths/paths.hpp"
#include "app/store/disk.hpp"
#include "app/store/intent.hpp"
#include "app/store/layout.hpp"
#include "app/store/names.hpp"

namespace quendril::store {
namespace {

// Swaps two directory entries of `dir`. Where the file system cannot exchange
// in one step, three renames through a third name do it; a failure between
// them is undone.
Result<void> exchange(const std::string& dir, const char* a, const char* b, const ExchangeStep& step) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", dir, errno));
  Result<void> done;
  if (step(fd, a, b) != 0) {
    // Copied at once, since later calls may overwrite errno.
    const int err = errno;
    // Only these two errors mean that the one-step exchange is not available; any other is
    // reported without trying the renames. In the fallback, with live and backup as the names,
    // live becomes .exchange, backup becomes live, then .exchange becomes backup.
    if (err != EINVAL && err != ENOSYS) {
      done = Fail(PathError("exchange", paths::Join({dir, a}), err));
    } else if (::renameat(fd, a, fd, ".exchange") != 0) {
      done = Fail(PathError("rename", paths::Join({dir, a}), errno));
    } else if (::renameat(fd, b, fd, a) != 0) {
      done = Fail(PathError("rename", paths::Join({dir, b}), errno));
      ::renameat(fd, ".exchange", fd, a);
    } else if (::renameat(fd, ".exchange", fd, b) != 0) {
      done = Fail(PathError("rename", paths::Join({dir, a}), errno));
    }
  }
  // The new names are sure to outlast a power cut only once the directory itself is flushed.
  if (done && ::fsync(fd) != 0) done = Fail(PathError("sync", dir, errno));
  ::close(fd);
  return done;
}

Result<void> exchange(const SetDirs& sets, const ExchangeStep& step) {
  // The temporary string lives until the call returns, so the pointer into it stays valid
  // throughout.
  return exchange(sets.dir, sets.live.c_str(), std::string(SetDirs::kBackup).c_str(), step);
}

}  // namespace

// Looks only at the certificates' folder, so a key or a request stored alone gives no name. A
// folder that cannot be read gives an empty list.
std::vector<std::string> StoredNames(int64_t id) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(CertificatesDir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (NamesID(name, id) && it->is_directory(ec)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Can be run again over the same list: moves already made are skipped, and the first failure
// leaves the later ones for another run.
Result<void> CompleteMoves(const std::vector<Move>& moves) {
  for (const Move& m : moves) {
    if (InodeOf(m.from) == 0) continue;  // moved already
    // Checked because rename would silently replace an existing file or an empty directory.
    if (InodeOf(m.to) != 0) return Fail(PathError("rename", m.from, EEXIST));
    if (::rename(m.from.c_str(), m.to.c_str()) != 0) return Fail(PathError("rename", m.from, errno));
    if (auto synced = SyncDir(paths::Dir(m.to)); !synced) return synced;
  }
  return {};
}

Result<void> AdoptName(int64_t id, std::string_view dirName, Operation& operation) {
  std::vector<std::string> others;
  for (const std::string& n : StoredNames(id)) {
    if (n != dirName) others.push_back(n);
  }
  if (others.empty()) return {};
  // With two old names, or one old name and the new one already there, nothing tells which folder
  // to keep, so the caller gets the full list instead.
  if (others.size() > 1 || InodeOf(CertificateSets(dirName).dir) != 0) {
    std::string list;
    for (const std::string& n : StoredNames(id)) list += " " + n;
    return Fail(Error("certificate " + std::to_string(id) + " is stored under more than one name:" + list));
  }
  const std::string& from = others.front();
  std::vector<Move> moves;
  // Parts the certificate lacks are skipped: with a certificate and a key but no request, two
  // directory moves are listed. A new name already taken in any part ends the call before anything
  // is recorded or renamed.
  for (auto sets : {CertificateSets, KeySets, CSRSets}) {
    const SetDirs a = sets(from), b = sets(dirName);
    if (InodeOf(a.dir) == 0) continue;
    if (InodeOf(b.dir) != 0) return Fail(PathError("rename", a.dir, EEXIST));
    moves.push_back({a.dir, b.dir});
  }
  // Installation records already under the new name are kept, and the old file then stays where it
  // is.
  if (InodeOf(InstallsFile(from)) != 0 && InodeOf(InstallsFile(dirName)) == 0) {
    moves.push_back({InstallsFile(from), InstallsFile(dirName)});
  }
  operation.Record().moves = moves;
  if (auto saved = operation.Name(dirName); !saved)
    return Fail(Error::Prefixed("record the operation: ", saved.error()));
  if (auto saved = operation.Save(); !saved) {
    // None of these renames has happened, so a later save of the same operation must not name
    // them.
    operation.Record().moves.clear();
    return Fail(Error::Prefixed("record the operation: ", saved.error()));
  }
  return CompleteMoves(moves);
}

int RenameExchange(int dirFd, const char* a, const char* b) {
  // Both names must exist, since the kernel exchanges two entries and does not move one into a
  // gap. A file system without support for the flag gives EINVAL.
  return ::renameat2(dirFd, a, dirFd, b, RENAME_EXCHANGE);
}

Result<void> ExchangeWithBackup(std::string_view dirName, bool withKey, Operation& operation,
                                const ExchangeStep& step) {
  const SetDirs certs = CertificateSets(dirName);
  const SetDirs keys = KeySets(dirName);
  const StoreLocation backup = BackupLocationOf(dirName);
  // Both backups are checked before the record is touched, so a missing previous key cannot stop
  // the work after the certificates were exchanged.
  if (!paths::Exists(certs.BackupDir(), certs.marker)) {
    return Fail(Error("no backup set: " + backup.CertFile + " does not exist"));
  }
  if (withKey && !paths::Exists(keys.BackupDir(), keys.marker)) {
    return Fail(Error("no previous key: " + backup.PrivateKeyFile + " does not exist"));
  }
  // Recorded first: a kill between the two exchanges is completed at the next
  // start rather than leaving the certificates beside the other key.
  std::vector<SetSwap> swaps;
  // The certificates come first, matching the order of the exchanges below. An inode number stays
  // with its directory through a rename: with live 10 and backup 20, newIno is 20 and formerIno
  // 10, and finding 20 under the live name shows that the swap has taken place.
  for (const SetDirs* sets : {&certs, &keys}) {
    if (sets == &keys && !withKey) break;
    swaps.push_back(SetSwap{.dir = sets->dir,
                            .live = sets->live,
                            .newIno = InodeOf(sets->BackupDir()),
                            .formerIno = InodeOf(sets->LiveDir())});
  }
  operation.Record().dirName = std::string(dirName);
  operation.Record().sets = swaps;
  if (auto saved = operation.Save(); !saved) {
    operation.Record().sets.clear();
    return Fail(Error::Prefixed("record the operation: ", saved.error()));
  }
  if (auto r = exchange(certs, step); !r) return r;
  if (!withKey) return {};
  if (auto r = exchange(keys, step); !r) {
    // The certificates without their key would be worse than the set before.
    // Until the record no longer names the exchange, a kill completes it:
    // either way the certificates and their key go together.
    if (auto back = exchange(certs, step); !back)
      return Fail(
          Error(r.error().Message() + "; putting the certificates back failed: " + back.error().Message()));
    // Cleared only after the certificates are back; the save then stops the next start from making
    // the exchange again.
    operation.Record().sets.clear();
    if (auto saved = operation.Save(); !saved)
      return Fail(Error(r.error().Message() + "; record the operation: " + saved.error().Message()));
    // The key's error is still returned, because the exchange asked for did not happen.
    return r;
  }
  return {};
}

}  // namespace quendril::store

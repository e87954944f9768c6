/*
 * Puts sets of files on disk so that a stop at any step can be carried on from. A PendingSet is
 * filled in a fresh folder beside the live one; Prepare flushes it and describes the coming move
 * as a SetSwap, and Swap hands that to CompleteSwap. Folders are recognised by inode number, which
 * a rename leaves unchanged, so CompleteSwap, UndoSwap and SwapDone read from the disk how far a
 * move came instead of keeping a state of their own. The sweeps remove pending folders and
 * temporary files that an earlier run left behind.
 */
#include "app/store/disk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "app/paths/paths.hpp"
#include "app/store/datafile.hpp"
#include "app/utils/fd/fd.hpp"
#include "app/utils/file/file.hpp"
#include "app/utils/file/replace.hpp"

namespace quendril::store {
namespace {

// Follows links, so a link that leads to a directory counts as one; a path that cannot be examined
// counts as none.
bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Makes the missing parents first, by recursion that ends at a directory already there, at "." or
// "/", or where a path is its own parent. When a later step fails, the parents made so far stay.
Result<void> MakeDirs(const std::string& path) {
  if (!PathUsable(path)) return Fail(PathError("mkdir", path, EINVAL));
  if (isDir(path)) return {};
  std::string parent = paths::Dir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto made = MakeDirs(parent); !made) return made;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    // Lost a race with someone creating it, or it was there all along.
    if (err == EEXIST && isDir(path)) return {};
    // EEXIST here means that something other than a directory holds the name, which ENOTDIR tells
    // the caller more plainly.
    return Fail(PathError("mkdir", path, err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

// Goes through OpenDataFile, so its checks hold here too: a file with a second hard link or
// another owner fails instead of being flushed. A read-only descriptor is enough for fsync.
Result<void> SyncFile(const std::string& path) {
  auto fd = OpenDataFile(path);
  if (!fd) return Fail(fd.error());
  if (RetryEintr([&] { return ::fsync(fd->Get()); }) != 0) return Fail(PathError("sync", path, errno));
  return {};
}

// Gives a descriptor of the directory whose owner and mode were checked, so that later work can go
// through it, as WriteWholeAt does with openat and renameat, and not through the path again.
Result<Fd> OpenOwnDir(const std::string& path) {
  if (!PathUsable(path)) return Fail(PathError("open", path, EINVAL));
  // A link (a package points data/ at the system's state folder) is followed
  // only when neither it nor the folder it lies in is another's to change.
  struct stat link {};
  // Kept unless the lstat below finds a link that passes; a link put in place after that lstat
  // then makes the open fail.
  int follow = O_NOFOLLOW;
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    struct stat parent {};
    // The link must belong to root or this user, and so must its folder, which neither group nor
    // others may write. A link in a folder of mode 1777 is refused, since 1777 & 0022 leaves 0022,
    // whoever owns it.
    const bool trusted =
        (link.st_uid == 0 || link.st_uid == ::geteuid()) && ::stat(paths::Dir(path).c_str(), &parent) == 0 &&
        (parent.st_uid == 0 || parent.st_uid == ::geteuid()) && (parent.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (!trusted) {
      return Fail(
          Errorf("{} is a link that another user owns or can change: what it leads to is not the agent's own",
                 path));
    }
    follow = 0;
  }
  Fd fd(RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | follow | O_CLOEXEC); }));
  if (fd.Get() < 0) return Fail(PathError("open", path, errno));
  // Asked of the open descriptor, so it describes the directory that is returned, also where a
  // link was followed.
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (st.st_uid != ::geteuid()) {
    return Fail(
        Errorf("{} is owned by uid {}, not by the agent's user (uid {}): what lies in it is not the "
               "agent's own",
               path, st.st_uid, ::geteuid()));
  }
  // 0755 & 0022 is 0 and passes; 0775 & 0022 leaves 0020, the group's write bit, and is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(
        Errorf("{} can be written by others than its owner (mode {:04o}): what lies in it is not the "
               "agent's own",
               path, st.st_mode & 07777));
  }
  return fd;
}

// Writes a temporary file in the same directory and renames it over the final name, so a reader
// finds the former content or the whole new one. The file is flushed before the rename, so that
// after a crash the name does not lead to content that never reached the disk; the directory is
// flushed after it, to make the rename itself last.
Result<void> WriteWholeAt(int dirFd, const std::string& dirPath, std::string_view name,
                          std::string_view text) {
  const std::string final(name);
  const std::string path = paths::Join({dirPath, final});
  std::string temp;
  Fd fd;
  for (int attempt = 0; fd.Get() < 0; ++attempt) {
    temp = file::TempName(name.substr(name.starts_with('.') ? 1 : 0));
    fd.Reset(RetryEintr([&] {
      return ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    // Only a name already taken is tried again with a new one, up to 17 tries (attempts 0 to 16);
    // any other error ends at once.
    if (fd.Get() < 0 && (errno != EEXIST || attempt == 16)) return Fail(PathError("open", path, errno));
  }
  Result<void> done = [&]() -> Result<void> {
    for (std::string_view rest = text; !rest.empty();) {
      ssize_t n = ::write(fd.Get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(PathError("write", path, errno));
      rest.remove_prefix(static_cast<size_t>(n));
    }
    if (RetryEintr([&] { return ::fsync(fd.Get()); }) != 0) return Fail(PathError("sync", path, errno));
    // Release comes first, so that the destructor does not close the same number again. EINTR is
    // not retried: on Linux the descriptor is gone by then, and the number may already be another
    // file's.
    if (::close(fd.Release()) != 0 && errno != EINTR) return Fail(PathError("write", path, errno));
    if (::renameat(dirFd, temp.c_str(), dirFd, final.c_str()) != 0)
      return Fail(PathError("rename", path, errno));
    // The temporary name no longer exists, so the cleanup below has nothing to unlink. If the
    // directory's flush then fails, the caller gets an error although the new content is already
    // under the final name.
    temp.clear();
    if (RetryEintr([&] { return ::fsync(dirFd); }) != 0) return Fail(PathError("sync", dirPath, errno));
    return {};
  }();
  if (!temp.empty()) ::unlinkat(dirFd, temp.c_str(), 0);
  return done;
}

// Flushes the directory's entries, which makes renames and new names in it last through a crash;
// the content of the files is not covered and needs SyncFile.
Result<void> SyncDir(const std::string& path) {
  if (!PathUsable(path)) return Fail(PathError("open", path, EINVAL));
  Fd fd(RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (fd.Get() < 0) return Fail(PathError("open", path, errno));
  if (RetryEintr([&] { return ::fsync(fd.Get()); }) != 0) return Fail(PathError("sync", path, errno));
  return {};
}

PendingSet::PendingSet(SetDirs sets, std::string pending)
    : sets_(std::move(sets)), pending_(std::move(pending)) {}

// Empties the source's pending name, so that of the two objects only the new one removes the
// folder.
PendingSet::PendingSet(PendingSet&& other) noexcept
    : sets_(std::move(other.sets_)), pending_(std::exchange(other.pending_, {})) {}

// Removes the pending folder with all in it, unless Swap or a move has cleared the name. A failure
// is ignored, and what stays is left to the sweeps.
PendingSet::~PendingSet() {
  if (pending_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(pending_, ignored);
}

// The operation is given the folder's name before anything is made on disk, so a stop right after
// the mkdir leaves a pending folder whose place is already known by name.
Result<PendingSet> PendingSet::Begin(const SetDirs& sets, Operation& operation) {
  if (auto named = operation.Name(std::filesystem::path(sets.dir).filename().string()); !named) {
    return Fail(Error::Prefixed("record the operation: ", named.error()));
  }
  if (auto made = MakeDirs(sets.dir); !made) return Fail(made.error());
  for (int attempt = 0;; ++attempt) {
    const std::string pending = paths::Join({sets.dir, file::TempName(sets.live, "pending")});
    if (::mkdir(pending.c_str(), 0755) == 0) return PendingSet(sets, pending);
    if (errno != EEXIST || attempt == 16) return Fail(PathError("mkdir", pending, errno));
  }
}

std::string PendingSet::PathOf(std::string_view name) const { return paths::Join({pending_, name}); }

// O_EXCL lets each name be written once in a pending set; a second call for the same name fails
// with EEXIST. A write that fails leaves a partial file, which goes with the folder when the set
// is dropped.
Result<void> PendingSet::Write(std::string_view name, std::string_view content) {
  const std::string path = PathOf(name);
  if (!PathUsable(path)) return Fail(PathError("open", path, EINVAL));
  Fd fd(RetryEintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); }));
  if (fd.Get() < 0) return Fail(PathError("open", path, errno));
  while (!content.empty()) {
    ssize_t n = ::write(fd.Get(), content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("write", path, errno));
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (RetryEintr([&] { return ::fsync(fd.Get()); }) != 0) return Fail(PathError("sync", path, errno));
  // A delayed write error shows at the close on some file systems.
  if (::close(fd.Release()) != 0 && errno != EINTR) return Fail(PathError("write", path, errno));
  return {};
}

namespace {

// Where a set waits during an exchange made of three renames.
constexpr std::string_view kExchangeAside = ".exchange";

// Moves every entry of `from` into `into`, over those of the same names, then
// removes `from`.
Result<void> moveInto(const std::string& from, const std::string& into) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(from, ec)) {
    const std::string name = entry.path().filename().string();
    const std::string to = paths::Join({into, name});
    if (::rename(entry.path().c_str(), to.c_str()) != 0) return Fail(PathError("rename", to, errno));
  }
  if (ec) return Fail(PathError("open", from, ec.value()));
  // Flushed before `from` is removed, because SwapDone takes the missing pending folder as the
  // sign that every file has arrived.
  if (auto synced = SyncDir(into); !synced) return synced;
  ::rmdir(from.c_str());
  return {};
}

// A file system without the exchange flag answers EINVAL, a kernel without the call ENOSYS.
bool exchangeUnsupported(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP; }

// The backup's place made free for `keep` (the set that is to be the backup):
// whatever else is there is the backup before it, which the rotation drops.
Result<void> clearBackup(const std::string& backup, int64_t keep) {
  const int64_t there = InodeOf(backup);
  if (there == 0 || there == keep) return {};
  std::error_code ec;
  std::filesystem::remove_all(backup, ec);
  if (InodeOf(backup) != 0) return Fail(PathError("remove", backup, ec ? ec.value() : ENOTEMPTY));
  return {};
}

// Removes the set at `path` when it is the one recognised by `ino`.
Result<void> removeSet(const std::string& path, int64_t ino) {
  if (InodeOf(path) != ino) return {};
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (InodeOf(path) != 0) return Fail(PathError("remove", path, ec ? ec.value() : ENOTEMPTY));
  return {};
}

Result<void> rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(PathError("rename", from, errno));
  return {};
}

// A restore's exchange of the live set and the backup; without RENAME_EXCHANGE
// three renames through ".exchange", each of which a later call recognises.
Result<void> completeExchange(const SetSwap& s) {
  const std::string live = paths::Join({s.dir, s.live});
  const std::string backup = paths::Join({s.dir, SetDirs::kBackup});
  const std::string aside = paths::Join({s.dir, kExchangeAside});
  auto at = [](const std::string& p) { return InodeOf(p); };
  if (at(live) == s.formerIno && at(backup) == s.newIno) {
    if (::renameat2(AT_FDCWD, live.c_str(), AT_FDCWD, backup.c_str(), RENAME_EXCHANGE) == 0) {
      return SyncDir(s.dir);
    }
    if (!exchangeUnsupported(errno)) return Fail(PathError("exchange", live, errno));
    // The place must be free: whatever lies there is not part of this exchange, as the live set
    // and the backup are both still in their own places.
    if (at(aside) != 0) return Fail(PathError("rename", aside, EEXIST));
    if (auto r = rename(live, aside); !r) return r;
  }
  if (at(aside) == s.formerIno && at(live) == 0 && at(backup) == s.newIno) {
    if (auto r = rename(backup, live); !r) return r;
  }
  if (at(aside) == s.formerIno && at(live) == s.newIno && at(backup) == 0) {
    if (auto r = rename(aside, backup); !r) return r;
  }
  if (at(live) == s.newIno && at(backup) == s.formerIno) return SyncDir(s.dir);
  return Fail(Error("the sets in " + s.dir + " are not the ones the restore began with; nothing moved"));
}

}  // namespace

// 0 stands for "nothing there", and any failure of lstat gives it. A link is not followed, so its
// own number is given and not that of the folder it leads to.
int64_t InodeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_ino);
}

// Leaves the former set live and the new one as the backup. A swap that had barely begun is first
// run to its end and then exchanged back, so that there is a single way back from every state:
// with former 10 and new 20, live/backup become 20/10 and then 10/20. The kinds of store with no
// way back are completed instead.
Result<void> UndoSwap(const SetSwap& s) {
  if (s.pending.empty() || s.intoLive || s.formerIno == 0 || s.dropFormer) {
    // A restore is undone by exchanging again; files that joined a live set or
    // a first set have nothing before them to go back to.
    if (!s.pending.empty()) return CompleteSwap(s);
    return completeExchange(
        SetSwap{.dir = s.dir, .live = s.live, .newIno = s.formerIno, .formerIno = s.newIno});
  }
  const std::string live = paths::Join({s.dir, s.live});
  const std::string backup = paths::Join({s.dir, SetDirs::kBackup});
  // The undo was already done by an earlier call; only the flush is repeated.
  if (InodeOf(live) == s.formerIno && InodeOf(backup) == s.newIno) return SyncDir(s.dir);
  // A set under ".exchange" means that an earlier undo was cut between its renames. CompleteSwap
  // would then find the new set neither live nor pending and fail, so the exchange is taken up
  // directly.
  if (InodeOf(paths::Join({s.dir, kExchangeAside})) == 0) {
    if (auto done = CompleteSwap(s); !done) return done;
  }
  return completeExchange(
      SetSwap{.dir = s.dir, .live = s.live, .newIno = s.formerIno, .formerIno = s.newIno});
}

bool IsPendingName(std::string_view entry, std::string_view live) {
  return file::IsTempName(entry, live, "pending");
}

namespace {

// Removes the entries of `dir` that `ours` says the agent made: directories
// (pending sets) when `dirs`, else regular files.
void sweepDir(const std::string& dir, const std::function<bool(std::string_view)>& ours, bool dirs) {
  std::error_code ec;
  std::vector<std::filesystem::path> found;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (ours(it->path().filename().string())) found.push_back(it->path());
  }
  for (const auto& path : found) {
    struct stat st {};
    // A matching name is not enough: an entry of another owner stays, and so does one of the wrong
    // type.
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    std::error_code ignored;
    if (dirs && S_ISDIR(st.st_mode)) std::filesystem::remove_all(path, ignored);
    if (!dirs && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
}

void sweepSets(std::string_view dirName) {
  for (const SetDirs& sets : {CertificateSets(dirName), KeySets(dirName), CSRSets(dirName)}) {
    sweepDir(
        sets.dir, [&](std::string_view e) { return IsPendingName(e, sets.live); }, true);
  }
}

// The record's and the reports' fresh files, and, with `installs`, those of
// the installation records that it says.
void sweepRecordFiles(const std::function<bool(std::string_view)>& installs) {
  sweepDir(
      DataDir(), [](std::string_view e) { return file::IsTempName(e, "intent.json"); }, false);
  // Only the agent writes there (a folder of its own), each report under a fresh name first.
  sweepDir(
      ReportsDir(), [](std::string_view e) { return e.starts_with('.') && e.ends_with(".tmp"); }, false);
  if (installs) sweepDir(InstallsDir(), installs, false);
}

}  // namespace

// Looks only where the recorded operation can have left something: the sets under its own folder
// name and under the last part of each move's `from`. Without a record, or with one that names no
// folder, only the intent record's and the reports' temporary files are swept.
void SweepPending(const Intent* record) {
  if (record == nullptr || record->dirName.empty()) {
    sweepRecordFiles({});
    return;
  }
  std::vector<std::string> names = {record->dirName};
  for (const Move& m : record->moves) names.push_back(std::filesystem::path(m.from).filename().string());
  for (const std::string& n : names) sweepSets(n);
  sweepRecordFiles([&](std::string_view e) {
    for (const std::string& n : names) {
      if (file::IsTempName(e, n + ".json")) return true;
    }
    return false;
  });
}

// Takes the folder names from the disk instead of a record. The set holds a name once even when it
// occurs under all three kinds, as sweepSets visits the three itself.
void SweepAllPending() {
  std::set<std::string> names;
  for (const char* kind : {"certificates", "private", "csr"}) {
    std::error_code ec;
    const std::string under = paths::Join({DataDir(), kind});
    for (std::filesystem::directory_iterator it(under, ec), end; !ec && it != end; it.increment(ec)) {
      names.insert(it->path().filename().string());
    }
  }
  for (const std::string& n : names) sweepSets(n);
  sweepRecordFiles([](std::string_view e) { return e.starts_with('.') && e.ends_with(".tmp"); });
}

// Tells from the inodes alone whether CompleteSwap has moved everything; it changes nothing and
// does not flush.
bool SwapDone(const SetSwap& s) {
  const std::string live = paths::Join({s.dir, s.live});
  if (s.pending.empty()) {
    return InodeOf(live) == s.newIno && InodeOf(paths::Join({s.dir, SetDirs::kBackup})) == s.formerIno;
  }
  const int64_t pending = InodeOf(paths::Join({s.dir, s.pending}));
  if (s.intoLive) return pending != s.newIno;
  // The new set being live is not the end while the former one still lies under the pending name:
  // with former 10 and new 20, live 20 and pending 10 means that the former set has yet to be
  // moved or removed.
  return InodeOf(live) == s.newIno && (s.formerIno == 0 || pending != s.formerIno);
}

// Can be called again after a stop or an error, as each step first looks at which inode lies
// where. With backup 5, former 10 and new 20, and the former set kept: 5 is removed, live and
// pending are exchanged to 20 and 10, and 10 is renamed to the backup.
Result<void> CompleteSwap(const SetSwap& s) {
  if (s.pending.empty()) return completeExchange(s);
  const std::string live = paths::Join({s.dir, s.live});
  const std::string backup = paths::Join({s.dir, SetDirs::kBackup});
  const std::string pending = paths::Join({s.dir, s.pending});
  if (s.intoLive) {
    if (InodeOf(pending) == s.newIno) {
      if (auto moved = moveInto(pending, live); !moved) return moved;
    }
    return SyncDir(s.dir);
  }
  if (InodeOf(live) != s.newIno) {
    // Checked before the first removal, so that the old backup is not given up for a new set that
    // does not exist.
    if (InodeOf(pending) != s.newIno) {
      return Fail(Error("the new set for " + live + " is neither live nor pending; nothing moved"));
    }
    if (s.formerIno == 0) {
      // The swap was prepared with nothing live, so a set found there now came from elsewhere and
      // is not replaced.
      if (InodeOf(live) != 0) return Fail(PathError("rename", live, EEXIST));
      if (auto r = rename(pending, live); !r) return r;
      return SyncDir(s.dir);
    }
    if (!s.dropFormer) {
      // Done before the live set moves, because a rename onto a folder that is not empty fails.
      // Passing the former set's inode protects it when an earlier call has already put it there.
      if (auto cleared = clearBackup(backup, s.formerIno); !cleared) return cleared;
    }
    if (InodeOf(live) == s.formerIno) {
      // One exchange keeps a whole set under the live name at every instant.
      if (::renameat2(AT_FDCWD, pending.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE) != 0) {
        if (!exchangeUnsupported(errno)) return Fail(PathError("rename", live, errno));
        // Without the exchange the live name is missing for a moment, until the rename further
        // down. A stop in that gap leaves live at 0, from which the next call carries on.
        if (s.dropFormer) {
          if (auto dropped = removeSet(live, s.formerIno); !dropped) return dropped;
        } else if (auto r = rename(live, backup); !r) {
          return r;
        }
      }
    }
    // Skipped after an exchange, which has already made the new set live. Where the former set is
    // kept, it must be seen in the backup's place before the new one goes live.
    if (InodeOf(live) == 0 && (s.dropFormer || InodeOf(backup) == s.formerIno)) {
      if (auto r = rename(pending, live); !r) return r;
    }
    if (InodeOf(live) != s.newIno) {
      return Fail(
          Error("the sets in " + s.dir + " are not the ones the store began with; nothing more moved"));
    }
  }
  // The former set waits under the pending name after an exchange.
  if (s.formerIno != 0 && InodeOf(pending) == s.formerIno) {
    if (s.dropFormer) {
      if (auto dropped = removeSet(pending, s.formerIno); !dropped) return dropped;
    } else {
      if (auto cleared = clearBackup(backup, s.formerIno); !cleared) return cleared;
      if (auto r = rename(pending, backup); !r) return r;
    }
  }
  return SyncDir(s.dir);
}

// Moves nothing: it flushes the set and notes the inodes by which CompleteSwap will recognise the
// folders, so the result can be written down before Swap is called.
Result<SetSwap> PendingSet::Prepare(bool keepBackup) {
  // Files that a program wrote (openssl) are flushed here as well as ours.
  std::error_code ec;
  // SyncFile refuses anything but a regular file with one name, so a subfolder or a hard link in
  // the pending set fails here, before the live set is touched.
  for (const auto& entry : std::filesystem::directory_iterator(pending_, ec)) {
    if (auto synced = SyncFile(entry.path().string()); !synced) return Fail(synced.error());
  }
  if (ec) return Fail(PathError("open", pending_, ec.value()));
  if (auto synced = SyncDir(pending_); !synced) return Fail(synced.error());
  const std::string liveDir = sets_.LiveDir();
  SetSwap swap{.dir = sets_.dir,
               .live = sets_.live,
               .pending = std::filesystem::path(pending_).filename().string(),
               .newIno = InodeOf(pending_)};
  // With the marker the live folder counts as a whole former set. With no live folder at all,
  // formerIno stays 0 and intoLive false, which makes the swap a plain rename.
  if (paths::Exists(liveDir, sets_.marker)) {
    swap.formerIno = InodeOf(liveDir);
    swap.dropFormer = keepBackup;
  } else if (InodeOf(liveDir) != 0) {
    // A live set without its marker is used again: the new files join it.
    swap.intoLive = true;
  }
  return swap;
}

// After a failure the pending name may hold the former live set, put there by the exchange.
// Clearing the name keeps the destructor from deleting it, so that a later CompleteSwap or
// UndoSwap still finds it.
Result<void> PendingSet::Swap(const SetSwap& swap) {
  auto done = CompleteSwap(swap);
  // Whatever is left under the pending name is no longer only the new set.
  if (done || InodeOf(pending_) != swap.newIno) pending_.clear();
  return done;
}

}  // namespace quendril::store

/*
 * Brings the store and the installed files back to a consistent state after work on them was cut
 * short. With a record of the work, CheckStorePart and CheckFileNames vet its names, and the
 * functions that then finish or undo it use those names without checking them again. Without a
 * record, RestoreStoreByScan and FindLeftFiles work out from what lies on disk what had been going
 * on. Files are recognised by inode, and previous files by content too, because a name alone does
 * not tell which version it holds. Functions that return a string report trouble in it; empty
 * means none.
 */
#include "app/store/recover.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "app/paths/paths.hpp"
#include "app/pki/pki.hpp"
#include "app/store/datafile.hpp"
#include "app/store/disk.hpp"
#include "app/store/names.hpp"
#include "app/store/restore.hpp"
#include "app/task/kinds.hpp"
#include "app/utils/fd/fd.hpp"
#include "app/utils/file/file.hpp"
#include "app/utils/file/replace.hpp"

namespace quendril::store {
namespace {

// What a name holds at the moment of asking; `st` means something only when `there` is true.
struct Entry {
  bool there = false;
  struct stat st {};
};

// An empty name counts as absent, so a record without a temp or kept name needs no test of its
// own. Links are not followed: a link put in a file's place shows its own inode and type.
Entry at(int dir, const std::string& name) {
  Entry e;
  e.there = !name.empty() && ::fstatat(dir, name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) == 0;
  return e;
}

// Compares the inode alone; where the device, size or content matters too, the caller tests it.
bool is(const Entry& e, int64_t ino) { return e.there && static_cast<int64_t>(e.st.st_ino) == ino; }

// A plain name in a directory: no separator, not "." or "..", nothing cut short.
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         PathUsable(name);
}

// Capitals are refused because isPrevious compares sums as text.
bool hexSum(std::string_view sum) {
  return sum.size() == 64 && std::all_of(sum.begin(), sum.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The previous file, recognised by its device, inode, size and content.
bool isPrevious(int dir, const FilePlace& f) {
  // The cheap facts are compared first, and the content is read only when they agree. It has to be
  // read, since a file system may give a freed inode number to another file.
  Entry e = at(dir, f.kept);
  if (!is(e, f.oldIno) || static_cast<int64_t>(e.st.st_dev) != f.oldDev || !S_ISREG(e.st.st_mode) ||
      e.st.st_size != f.oldSize || f.oldSum.empty()) {
    return false;
  }
  // The entry may change between the look above and this open: O_NOFOLLOW refuses a link, and
  // O_NONBLOCK keeps a FIFO from holding up the recovery.
  Fd fd(RetryEintr(
      [&] { return ::openat(dir, f.kept.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  return fd.Get() >= 0 && ContentSum(fd.Get()) == f.oldSum;
}

bool othersMayWrite(const struct stat& dir) {
  // Only root and the agent's own user count as owners to rely on. The sticky bit is not
  // considered, so a directory like /tmp (mode 1777) counts as one others may write.
  const bool trusted = dir.st_uid == 0 || dir.st_uid == ::geteuid();
  return !trusted || (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The directory of `f`, when it is still the one recorded.
Result<Fd> recordedDir(const FilePlace& f) {
  // The directory is opened first and compared through the open descriptor. Whoever uses that
  // descriptor afterwards works in the very directory that was checked, even if the path is made
  // to lead elsewhere meanwhile.
  Fd dir(RetryEintr([&] { return ::open(f.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  struct stat st {};
  if (dir.Get() < 0 || ::fstat(dir.Get(), &st) != 0 || static_cast<int64_t>(st.st_dev) != f.dirDev ||
      static_cast<int64_t>(st.st_ino) != f.dirIno) {
    return Fail(Error(f.destination + ": " + f.dir + " is no longer the directory it was placed in"));
  }
  return dir;
}

// One file back: the previous file under its name again (or, where there was
// none, the new file removed), the fresh file removed.
std::string backward(int d, const FilePlace& f) {
  std::string trouble;
  // Looked up before anything is changed; the branches below all decide by this one look.
  const Entry now = at(d, f.name);
  if (!f.hadOld) {
    // A file that someone else has put under the name since then has another inode and stays.
    if (is(now, f.newIno)) ::unlinkat(d, f.name.c_str(), 0);
  } else if (isPrevious(d, f)) {
    // The same inode under both names: a rename would keep both.
    if (is(now, f.oldIno)) {
      ::unlinkat(d, f.kept.c_str(), 0);
    } else if (::renameat(d, f.kept.c_str(), d, f.name.c_str()) != 0) {
      trouble = PathError("rename", f.destination, errno).Message();
    }
  } else if (!is(now, f.oldIno)) {
    // Reached when neither name holds the previous file. Had the destination still held its inode,
    // the new file would never have replaced it, and there would be nothing to put back.
    trouble =
        f.destination + ": " +
        (at(d, f.kept).there ? f.kept + " is not the previous file" : "no copy of the previous file is left");
  }
  if (is(at(d, f.temp), f.newIno)) ::unlinkat(d, f.temp.c_str(), 0);
  (void)::fsync(d);
  return trouble;
}

std::string join(const std::vector<std::string>& parts, std::string_view with) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : std::string(with)) + p;
  return out;
}

// The agent's names of a kind in `dir`: pending sets, or what a restore sets aside.
std::vector<std::string> pendingIn(const SetDirs& sets) {
  // Links and directories of other users are passed over even when their names fit. A directory
  // that cannot be read gives an empty list, which callers take as nothing pending.
  std::vector<std::string> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(sets.dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    struct stat st {};
    if (IsPendingName(name, sets.live) && ::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::geteuid()) {
      found.push_back(name);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool renamed(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// Exchanges two entries of one directory, through a third name where the
// file system cannot in one step.
bool exchanged(const std::string& a, const std::string& b, const std::string& aside) {
  // The single call leaves no moment at which either name is missing.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
  // The three renames can be cut, and liveAgain recognises both states in between. With `a` the
  // live set and `b` the backup, a stop after the first rename leaves the set aside and the backup
  // but no live set; a stop after the second leaves the set aside and a live set but no backup. A
  // set already lying aside is therefore not overwritten: it belongs to an earlier exchange.
  return InodeOf(aside) == 0 && renamed(a, aside) && renamed(b, a) && renamed(aside, b);
}

// One kind of set brought back to a live set (see RestoreStoreByScan).
void liveAgain(const SetDirs& sets, ScanOutcome& out) {
  const std::string live = sets.LiveDir(), backup = sets.BackupDir();
  // Must be the name RestoreStoreByScan passes to exchanged, or a cut exchange would not be
  // recognised.
  const std::string aside = paths::Join({sets.dir, ".exchange"});
  std::vector<std::string> pending = pendingIn(sets);
  auto say = [&](std::vector<std::string>& to, const std::string& what) {
    to.push_back(sets.dir + ": " + what);
  };
  if (InodeOf(live) == 0) {
    // The exchange stopped after its first rename: the backup was about to go live and the set
    // aside to become the backup. This is tested before the pending sets, since the exchange
    // already settles which set goes live.
    if (InodeOf(aside) != 0 && InodeOf(backup) != 0) {
      if (renamed(backup, live) && renamed(aside, backup)) {
        say(out.done, "the exchange with the backup completed");
      } else {
        say(out.trouble, "the exchange with the backup could not be completed: " + ErrnoText(errno));
      }
      return;
    }
    // Only a single pending set is put live; among several nothing tells which was meant.
    if (pending.size() == 1) {
      if (renamed(paths::Join({sets.dir, pending[0]}), live)) {
        say(out.done, "the new set is live");
        // The list was read before the rename. Left in it, the name would be moved or removed
        // again below, although nothing lies there any more.
        pending.clear();
      } else {
        say(out.trouble, "the new set could not be put live: " + ErrnoText(errno));
      }
    } else {
      say(out.trouble, pending.empty()
                           ? "no live set, and nothing of the agent's to put live"
                           : "no live set, and more than one pending set: which to put live cannot be told");
      return;
    }
  }
  // The exchange stopped after its second rename, so only the move of the former live set to the
  // backup is left to do.
  if (InodeOf(aside) != 0 && InodeOf(backup) == 0) {
    if (renamed(aside, backup)) {
      say(out.done, "the exchange with the backup completed");
    } else {
      say(out.trouble, "the set aside could not be made the backup: " + ErrnoText(errno));
    }
  }
  // A pending set beside a live one holds the new set that never went live,
  // or the former live set on its way to the backup: kept as the backup when
  // there is none, so that neither key is lost.
  if (pending.size() == 1 && InodeOf(backup) == 0) {
    if (renamed(paths::Join({sets.dir, pending[0]}), backup)) {
      say(out.done, "the set left pending is the backup");
      pending.clear();
    }
  }
  for (const std::string& p : pending) {
    std::error_code ec;
    std::filesystem::remove_all(paths::Join({sets.dir, p}), ec);
    if (ec) {
      say(out.trouble, "could not remove " + p + ": " + ec.message());
    } else {
      say(out.done, "removed " + p + ", a set that never went live");
    }
  }
  (void)SyncDir(sets.dir);
}

// False also when either file cannot be read or the comparison fails, so it means "not shown to
// belong together".
bool pairs(const std::string& certFile, const std::string& keyFile) {
  auto cert = ReadDataFile(certFile);
  auto key = ReadDataFile(keyFile);
  if (!cert || !key) return false;
  auto m = pki::KeyMatches(*cert, *key);
  return m && *m;
}

}  // namespace

Result<void> CheckStorePart(const Intent& r) {
  const bool names = !r.moves.empty() || !r.sets.empty() || !r.targets.empty();
  // An intent that names no folder and holds no moves, sets or targets has no store part to check.
  // With any of those but no folder name, the next test refuses it.
  if (r.dirName.empty() && !names) return {};
  const std::optional<int64_t> id = IdOf(r.dirName);
  // The ID must also be written as DirName writes it: example.com_007 yields 7 but does not end in
  // "_7".
  if (!plainName(r.dirName) || !id || !NamesID(r.dirName, *id)) {
    return Fail(Error("\"" + r.dirName + "\" is not the name of a stored certificate's folder"));
  }
  using Sets = SetDirs (*)(std::string_view);
  const Sets kinds[] = {CertificateSets, KeySets, CSRSets};
  for (const Move& m : r.moves) {
    const std::string from = std::filesystem::path(m.from).filename().string();
    bool known = plainName(from) && NamesID(from, *id) && from != r.dirName;
    bool derived = false;
    if (known) {
      // A folder may only be renamed within its own kind and under the same ID. With new.example_7
      // as the certificate's folder, old.example_7 under data/private may become new.example_7
      // there; old.example_8 may not, nor may a folder from data/csr.
      for (Sets kind : kinds) derived = derived || (m.from == kind(from).dir && m.to == kind(r.dirName).dir);
      const std::string fromJson = std::filesystem::path(m.from).stem().string();
      derived = derived || (m.from == InstallsFile(fromJson) && m.to == InstallsFile(r.dirName) &&
                            NamesID(fromJson, *id));
    }
    if (!derived) {
      return Fail(Error("the move of " + m.from + " to " + m.to + " is not one of the store's folders of " +
                        r.dirName));
    }
  }
  for (const SetSwap& s : r.sets) {
    bool derived = false;
    for (Sets kind : kinds) {
      const SetDirs sets = kind(r.dirName);
      // The directory and live name must equal what the layout gives, which keeps the renames made
      // later inside this certificate's directories. An empty pending name is accepted.
      derived = derived || (s.dir == sets.dir && s.live == sets.live &&
                            (s.pending.empty() || IsPendingName(s.pending, sets.live)));
    }
    if (!derived) {
      return Fail(Error("the set " + s.dir + "/" + (s.pending.empty() ? s.live : s.pending) +
                        " is not one the store's layout gives " + r.dirName));
    }
  }
  return {};
}

Result<StoreRecovered> CompleteStorePart(const Intent& i) {
  StoreRecovered done;
  // Moves come before swaps: the sets are recorded under the folder's new name, which may not
  // exist until its move is complete.
  if (auto moved = CompleteMoves(i.moves); !moved) return Fail(moved.error());
  // A key and CSR whose upload was not seen through are set aside: the server
  // still issues for the previous key, which goes on with the live certificate.
  // A first key has nothing before it to give way to: it stays live. Once the
  // CSR may have reached the server, the server may issue for the new key,
  // which stays live as after an upload that failed.
  const task::TypeRow* type = task::FindType(i.operation);
  // A formerIno other than 0 in any set is what shows that something came before it. One decision
  // holds for all sets, so that key and request go the same way.
  done.undone = type != nullptr && type->unsentKeySetAside && !i.csrSent &&
                std::any_of(i.sets.begin(), i.sets.end(), [](const SetSwap& s) { return s.formerIno != 0; });
  for (size_t n = i.sets.size(); n-- > 0;) {
    // n counts down in both cases. With three sets, undoing visits 2, 1, 0, while completing
    // visits 0, 1, 2, the order they were recorded in.
    const SetSwap& s = i.sets[done.undone ? n : i.sets.size() - 1 - n];
    done.sets = true;
    // A swap found done is passed over, so completing again after another stop does no harm to it.
    if (!done.undone && SwapDone(s)) continue;
    auto r = done.undone ? UndoSwap(s) : CompleteSwap(s);
    if (!r) return Fail(r.error());
  }
  return done;
}

Result<void> CheckFileNames(const FilePlace& f) {
  if (!plainName(f.name)) return Fail(Error(f.destination + ": \"" + f.name + "\" is not a file name"));
  // Temp and kept names may be empty, but one that is given must have the form made for this very
  // file. Otherwise a record could have an unrelated file renamed or deleted.
  if (!f.temp.empty() && !file::IsTempName(f.temp, f.name, "tmp")) {
    return Fail(Error(f.destination + ": \"" + f.temp + "\" is not a name the agent gives a fresh file"));
  }
  if (!f.kept.empty() && !file::IsTempName(f.kept, f.name, "old")) {
    return Fail(
        Error(f.destination + ": \"" + f.kept + "\" is not a name the agent keeps a previous file by"));
  }
  // Without the kept name, the inode and a full sum, isPrevious could never recognise the file,
  // and a rollback would find out too late.
  if (f.hadOld && (f.kept.empty() || !hexSum(f.oldSum) || f.oldIno == 0)) {
    return Fail(Error(f.destination + ": the previous file's identity is not recorded whole"));
  }
  return {};
}

std::string PutForward(const FilePlace& f) {
  auto dir = recordedDir(f);
  if (!dir) return dir.error().Message();
  const int d = dir->Get();
  // No fresh file with the recorded inode means there is nothing to put in place, as when the
  // rename was already done; that is not reported as trouble.
  if (!is(at(d, f.temp), f.newIno)) return "";
  // The previous file is kept by its hidden name first, as the installation
  // keeps it, so that a rollback of what runs next can put it back.
  if (f.hadOld && !at(d, f.kept).there) {
    // A second link is made instead of a rename, so the destination's name goes on leading to the
    // previous file until the new one replaces it. The inode and device are compared first, so
    // that no other file is kept as the previous one.
    const Entry now = at(d, f.name);
    if (is(now, f.oldIno) && static_cast<int64_t>(now.st.st_dev) == f.oldDev) {
      ::linkat(d, f.name.c_str(), d, f.kept.c_str(), 0);
    }
  }
  std::string trouble;
  // Replaces the destination in one step: readers find the old file or the new one, never a part.
  if (::renameat(d, f.temp.c_str(), d, f.name.c_str()) != 0) {
    trouble = PathError("rename", f.destination, errno).Message();
  }
  (void)::fsync(d);
  return trouble;
}

std::string DropPrevious(const FilePlace& f) {
  if (!f.hadOld) return "";
  auto dir = recordedDir(f);
  if (!dir) return dir.error().Message();
  const int d = dir->Get();
  // Already gone, as after an earlier run: nothing to do.
  if (!at(d, f.kept).there) return "";
  // This may be the last copy of something, so it is deleted only when its content too matches the
  // record.
  if (!isPrevious(d, f)) return f.destination + ": " + f.kept + " is not the previous file; left alone";
  ::unlinkat(d, f.kept.c_str(), 0);
  (void)::fsync(d);
  return "";
}

void RemoveFresh(const FilePlace& f) {
  Fd dir(RetryEintr([&] { return ::open(f.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  struct stat ds {};
  if (dir.Get() < 0 || ::fstat(dir.Get(), &ds) != 0) return;
  const bool open = othersMayWrite(ds);
  // Names are gathered first and removed after the listing is closed, because readdir does not
  // promise what it returns for entries that change while it reads.
  std::vector<std::string> names;
  // closedir closes the descriptor it was given; the duplicate keeps `dir` open for the removals
  // below.
  if (DIR* d = ::fdopendir(::dup(dir.Get())); d != nullptr) {
    while (dirent* e = ::readdir(d)) {
      if (file::IsTempName(e->d_name, f.name, "tmp")) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  for (const std::string& n : names) {
    const Entry e = at(dir.Get(), n);
    // Where others may write, a file with a fitting name can be someone else's, so only the
    // agent's own are removed. Elsewhere the name and type are enough.
    if (e.there && S_ISREG(e.st.st_mode) && (!open || e.st.st_uid == ::geteuid())) {
      ::unlinkat(dir.Get(), n.c_str(), 0);
    }
  }
  (void)::fsync(dir.Get());
}

std::string PutBackFiles(std::span<const FilePlace> files) {
  std::vector<Fd> dirs;
  std::vector<std::string> trouble;
  // This pass only looks. If a single file cannot be put back, none is, since a mix of old and new
  // could leave a certificate beside a key it does not belong to.
  for (const FilePlace& f : files) {
    auto dir = recordedDir(f);
    if (!dir) {
      trouble.push_back(dir.error().Message());
      // An empty descriptor holds the place, so that dirs[i] goes on matching files[i].
      dirs.emplace_back();
      continue;
    }
    const int d = dir->Get();
    // A file passes when its kept copy is intact, or when the previous file still stands under its
    // own name because it was never replaced.
    if (f.hadOld && !isPrevious(d, f) && !is(at(d, f.name), f.oldIno)) {
      trouble.push_back(f.destination + ": " +
                        (at(d, f.kept).there ? f.kept + " is not the previous file"
                                             : "no copy of the previous file is left"));
    }
    dirs.push_back(std::move(*dir));
  }
  if (!trouble.empty()) return join(trouble, "; ") + "; not put back; the new files stay";
  // Goes from the last file to the first. Trouble with one no longer stops the others here; it is
  // collected and returned.
  for (size_t i = files.size(); i-- > 0;) {
    if (std::string why = backward(dirs[i].Get(), files[i]); !why.empty()) trouble.push_back(why);
  }
  return join(trouble, "; ");
}

Result<std::optional<FilePlace>> FindLeftFiles(const std::string& destination, const std::string& dirPath,
                                               const std::string& name) {
  Fd dir(
      RetryEintr([&] { return ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  struct stat ds {};
  // A directory that is missing or cannot be opened holds nothing to find, which is not an error.
  if (dir.Get() < 0 || ::fstat(dir.Get(), &ds) != 0) return std::optional<FilePlace>();
  const bool open = othersMayWrite(ds);
  std::vector<std::string> fresh, kept;
  if (DIR* d = ::fdopendir(::dup(dir.Get())); d != nullptr) {
    while (dirent* e = ::readdir(d)) {
      const bool isFresh = file::IsTempName(e->d_name, name, "tmp");
      if (!isFresh && !file::IsTempName(e->d_name, name, "old")) continue;
      const Entry found = at(dir.Get(), e->d_name);
      // The same rule as in RemoveFresh, applied to kept files as well: in a directory others may
      // write, only the agent's own files are considered.
      if (!found.there || !S_ISREG(found.st.st_mode) || (open && found.st.st_uid != ::geteuid())) continue;
      (isFresh ? fresh : kept).emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  // Several fresh files do no harm, but choosing the wrong previous file would put back the wrong
  // content, so the choice is refused.
  if (kept.size() > 1) {
    std::sort(kept.begin(), kept.end());
    return Fail(Error(destination + ": more than one previous file is kept beside it (" + join(kept, ", ") +
                      "): which to put back cannot be told"));
  }
  if (kept.empty() && fresh.empty()) return std::optional<FilePlace>();
  // The record is rebuilt from what lies there now. Its inode and sum therefore show only whether
  // a file changes after this scan, not whether it is the one the installation had set aside.
  FilePlace f{.destination = destination,
              .dir = dirPath,
              .dirDev = static_cast<int64_t>(ds.st_dev),
              .dirIno = static_cast<int64_t>(ds.st_ino),
              .name = name};
  if (!fresh.empty()) {
    // Only one fresh file fits in the record; RemoveFresh finds any others by their names. As
    // newIno is the inode of this leftover, a different file under the destination's name is not
    // taken for the new one.
    f.temp = fresh.front();
    f.newIno = static_cast<int64_t>(at(dir.Get(), f.temp).st.st_ino);
  }
  if (!kept.empty()) {
    const Entry e = at(dir.Get(), kept.front());
    Fd held(RetryEintr([&] {
      return ::openat(dir.Get(), kept.front().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    f.kept = kept.front();
    f.hadOld = true;
    f.oldDev = static_cast<int64_t>(e.st.st_dev);
    f.oldIno = static_cast<int64_t>(e.st.st_ino);
    f.oldSize = static_cast<int64_t>(e.st.st_size);
    // A file that cannot be opened gets an empty sum, which isPrevious never accepts, so it will
    // not be put back unverified.
    f.oldSum = held.Get() >= 0 ? ContentSum(held.Get()) : "";
  }
  return std::optional<FilePlace>(std::move(f));
}

ScanOutcome RestoreStoreByScan(std::string_view dirName) {
  ScanOutcome out;
  const SetDirs certs = CertificateSets(dirName), keys = KeySets(dirName);
  // Each kind is first given a live set by itself; whether key and certificate belong together can
  // be judged only after that.
  for (const SetDirs& sets : {certs, keys, CSRSets(dirName)}) {
    if (InodeOf(sets.dir) != 0) liveAgain(sets, out);
  }
  const StoreLocation live = LocationOf(dirName), backup = BackupLocationOf(dirName);
  // With either file missing there is no pair to judge, and whatever was done so far stands.
  if (InodeOf(live.CertFile) == 0 || InodeOf(live.PrivateKeyFile) == 0 ||
      pairs(live.CertFile, live.PrivateKeyFile)) {
    return out;
  }
  // Of two sets that went live one after the other (the key first), the
  // second was cut: the key that belongs to the live certificate goes live.
  if (pairs(live.CertFile, backup.PrivateKeyFile)) {
    if (exchanged(keys.LiveDir(), keys.BackupDir(), paths::Join({keys.dir, ".exchange"}))) {
      (void)SyncDir(keys.dir);
      out.done.push_back(keys.dir +
                         ": the previous key, which belongs to the live certificate, is live again");
    } else {
      out.trouble.push_back(
          keys.dir +
          ": the key that belongs to the live certificate could not be put live: " + ErrnoText(errno));
    }
  } else if (pairs(backup.CertFile, live.PrivateKeyFile)) {
    if (exchanged(certs.LiveDir(), certs.BackupDir(), paths::Join({certs.dir, ".exchange"}))) {
      (void)SyncDir(certs.dir);
      out.done.push_back(certs.dir + ": the backup set, which the live key belongs to, is live again");
    } else {
      out.trouble.push_back(certs.dir +
                            ": the set the live key belongs to could not be put live: " + ErrnoText(errno));
    }
  } else {
    // No combination fits, so nothing is exchanged and the sets stay where they are.
    out.trouble.push_back(live.PrivateKeyFile + " does not belong to " + live.CertFile +
                          ", and neither does the previous key or set");
  }
  return out;
}

std::vector<std::string> StoredFolderNames() {
  std::set<std::string> names;
  // All three kinds are searched, because a certificate cut early may have only a key or a request
  // so far. The set drops repeated names and sorts them.
  for (const char* kind : {"certificates", "private", "csr"}) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(paths::Join({DataDir(), kind}), ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string n = it->path().filename().string();
      // Entries without an ID at the end, such as lost+found, are not folders of the store.
      if (plainName(n) && IdOf(n)) names.insert(n);
    }
  }
  return {names.begin(), names.end()};
}

}  // namespace quendril::store

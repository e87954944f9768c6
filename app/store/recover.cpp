#include "app/store/recover.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>
#include <vector>

#include "app/store/disk.hpp"
#include "app/store/restore.hpp"
#include "app/task/kinds.hpp"
#include "app/utils/fd/fd.hpp"
#include "app/utils/file/file.hpp"

namespace quendril::store {
namespace {

struct Entry {
  bool there = false;
  struct stat st {};
};

Entry at(int dir, const std::string& name) {
  Entry e;
  e.there = !name.empty() && ::fstatat(dir, name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) == 0;
  return e;
}

bool is(const Entry& e, int64_t ino) { return e.there && static_cast<int64_t>(e.st.st_ino) == ino; }

// The previous file, recognised by its inode, size and content.
bool isPrevious(int dir, const FilePlace& f) {
  Entry e = at(dir, f.kept);
  if (!is(e, f.oldIno) || !S_ISREG(e.st.st_mode) || e.st.st_size != f.oldSize) return false;
  if (f.oldSum.empty()) return true;
  Fd fd(RetryEintr(
      [&] { return ::openat(dir, f.kept.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  return fd.Get() >= 0 && ContentSum(fd.Get()) == f.oldSum;
}

// One file of the cut target brought forward (its new file in place) or back
// (its previous one); what could not be done, empty when all was.
std::string settle(const FilePlace& f, bool forward) {
  Fd dir(RetryEintr([&] { return ::open(f.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  struct stat st {};
  if (dir.Get() < 0 || ::fstat(dir.Get(), &st) != 0 || static_cast<int64_t>(st.st_dev) != f.dirDev ||
      static_cast<int64_t>(st.st_ino) != f.dirIno) {
    return f.destination + ": " + f.dir + " is no longer the directory it was placed in";
  }
  const int d = dir.Get();
  std::string trouble;
  auto note = [&](const std::string& what) { trouble += (trouble.empty() ? "" : ", ") + what; };
  if (forward) {
    if (is(at(d, f.temp), f.newIno) && ::renameat(d, f.temp.c_str(), d, f.name.c_str()) != 0) {
      note(PathError("rename", f.destination, errno).Message());
    }
    if (f.hadOld && at(d, f.kept).there) {
      if (isPrevious(d, f)) {
        ::unlinkat(d, f.kept.c_str(), 0);
      } else {
        note(f.destination + ": " + f.kept + " is not the previous file; left alone");
      }
    }
  } else {
    const Entry now = at(d, f.name);
    if (!f.hadOld) {
      if (is(now, f.newIno)) ::unlinkat(d, f.name.c_str(), 0);
    } else if (isPrevious(d, f)) {
      // The same inode under both names: a rename would keep both.
      if (is(now, f.oldIno)) {
        ::unlinkat(d, f.kept.c_str(), 0);
      } else if (::renameat(d, f.kept.c_str(), d, f.name.c_str()) != 0) {
        note(PathError("rename", f.destination, errno).Message());
      }
    } else if (!is(now, f.oldIno)) {
      note(f.destination + ": " +
           (at(d, f.kept).there ? f.kept + " is not the previous file"
                                : "no copy of the previous file is left"));
    }
    if (is(at(d, f.temp), f.newIno)) ::unlinkat(d, f.temp.c_str(), 0);
  }
  (void)::fsync(d);
  return trouble;
}

// Before its record of names, a target's fresh files were being written: the
// ones of the agent's user named as the agent names them are removed, nothing
// else is touched.
// TempName's form for `name`: "." name "." 16 hex digits ".tmp".
bool freshNameOf(std::string_view entry, const std::string& name) {
  const std::string head = "." + name + ".";
  if (!entry.starts_with(head) || !entry.ends_with(".tmp") || entry.size() != head.size() + 16 + 4)
    return false;
  for (char c : entry.substr(head.size(), 16)) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c)))
      return false;
  }
  return true;
}

void sweepFresh(const FilePlace& f) {
  Fd dir(RetryEintr([&] { return ::open(f.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (dir.Get() < 0) return;
  std::vector<std::string> names;
  if (DIR* d = ::fdopendir(::dup(dir.Get())); d != nullptr) {
    while (dirent* e = ::readdir(d)) {
      if (freshNameOf(e->d_name, f.name)) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  for (const std::string& n : names) {
    const Entry e = at(dir.Get(), n);
    if (e.there && S_ISREG(e.st.st_mode) && e.st.st_uid == ::geteuid()) ::unlinkat(dir.Get(), n.c_str(), 0);
  }
  (void)::fsync(dir.Get());
}

std::string settle(const TargetPlace& t) {
  if (t.phase == kPreparing) {
    for (const FilePlace& f : t.files) sweepFresh(f);
    return "nothing had been placed yet; its files are as they were";
  }
  const bool forward = t.phase != kRestoring;
  std::string trouble;
  for (const FilePlace& f : t.files) {
    std::string why = settle(f, forward);
    if (!why.empty()) trouble += (trouble.empty() ? "" : "; ") + why;
  }
  if (forward) {
    const std::string reload =
        t.phase == kReloading ? "the reload was cut and not run again" : "reload not run";
    return trouble.empty() ? "new files kept; " + reload
                           : "new files kept where they could be (" + trouble + "); " + reload;
  }
  return trouble.empty() ? "previous files put back; reload not run again"
                         : "previous files could not be put back: " + trouble;
}

}  // namespace

std::string Recovered::Message() const {
  std::string m = "interrupted by a stop; at the next start";
  if (sets && undone)
    m += ": the new key and CSR were set aside as the backup and the previous pair is live again";
  if (sets && !undone) m += ": the new sets are live, each whole (the sets they replaced are the backup)";
  if (!target.empty())
    m += std::string(sets ? ";" : ":") + " " + target + " (" + targetType + "): " + targetOutcome;
  if (!sets && target.empty()) m += ": nothing had changed yet";
  return m;
}

Result<std::optional<Recovered>> Recover() {
  auto intent = ReadIntent();
  if (!intent) return Fail(intent.error());
  if (!*intent) {
    SweepPending();
    return std::optional<Recovered>();
  }
  const Intent& i = **intent;
  Recovered done{.operation = i.operation, .taskId = i.taskId, .dirName = i.dirName};
  if (auto moved = CompleteMoves(i.moves); !moved) {
    return Fail(Error::Prefixed("recover " + IntentFile() + ": ", moved.error()));
  }
  // A key and CSR whose upload was not seen through are set aside: the server
  // still issues for the previous key, which goes on with the live certificate.
  // A first key has nothing before it to give way to: it stays live. Once the
  // CSR may have reached the server, the server may issue for the new key,
  // which stays live as after an upload that failed.
  const task::TypeRow* type = task::FindType(i.operation);
  done.undone = type != nullptr && type->unsentKeySetAside && !i.csrSent &&
                std::any_of(i.sets.begin(), i.sets.end(), [](const SetSwap& s) { return s.formerIno != 0; });
  for (size_t n = i.sets.size(); n-- > 0;) {
    const SetSwap& s = i.sets[done.undone ? n : i.sets.size() - 1 - n];
    done.sets = true;
    if (!done.undone && SwapDone(s)) continue;
    auto r = done.undone ? UndoSwap(s) : CompleteSwap(s);
    if (!r) return Fail(Error::Prefixed("recover " + IntentFile() + ": ", r.error()));
  }
  for (const TargetPlace& t : i.targets) {
    done.target = t.target;
    done.targetType = t.type;
    done.targetOutcome = settle(t);
  }
  if (auto removed = RemoveIntent(); !removed) return Fail(removed.error());
  SweepPending();
  return std::optional<Recovered>(std::move(done));
}

}  // namespace quendril::store

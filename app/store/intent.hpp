#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json/fields.hpp"
#include "app/store/layout.hpp"
#include "app/utils/error/error.hpp"

// The record of what the operation under way (a task, a `restore`, the
// recovery itself) is about to change, written whole and flushed under data/
// before each step that changes something, and removed when it ends. A kill or
// a stop leaves it behind, and the next start reads it to complete or undo
// what was cut (app/targets/recover.hpp): every name it holds is derived again
// from the configuration and the store's layout there, and every file it
// names is recognised by the identities it keeps, so nothing is moved that
// the agent did not make.
namespace quendril::store {

// One set put live under data/: a pending set that takes the live name (the
// live set becoming the backup), or, for a restore, the live set and the
// backup trading places. Directories are told apart by their inode numbers.
struct SetSwap {
  std::string dir{};      // SetDirs::dir
  std::string live{};     // SetDirs::live
  std::string pending{};  // the pending directory's name in `dir`; empty for an exchange with the backup
  int64_t newIno = 0;     // the set that is to be live
  int64_t formerIno = 0;  // the set that is to be the backup (or dropped); 0 when there is none
  bool intoLive = false;  // the live set had no marker: the new files join it
  // The live set that the new one replaces is dropped and the backup stays:
  // no target serves the live set, and one serves the backup.
  bool dropFormer = false;

  template <class Self, class Visit>
  static void Fields(Self& self, Visit&& visit) {
    visit("dir", self.dir);
    visit("live", self.live);
    visit("pending", self.pending);
    visit("new_ino", self.newIno);
    visit("former_ino", self.formerIno);
    visit("into_live", self.intoLive);
    visit("drop_former", self.dropFormer, json::OmitEmpty);
  }
};

// One file of a target being replaced: its fresh file and the previous one's
// hidden second name, with what tells each from a file put there by another.
struct FilePlace {
  std::string destination{};  // as configured
  std::string dir{};          // the directory the file lies in, links resolved
  int64_t dirDev = 0;
  int64_t dirIno = 0;
  std::string name{};  // the final name in `dir`
  std::string temp{};  // the fresh file's hidden name
  std::string kept{};  // the previous file's hidden second name
  int64_t newIno = 0;
  bool hadOld = false;
  int64_t oldDev = 0;
  int64_t oldIno = 0;
  int64_t oldSize = 0;
  std::string oldSum{};  // SHA-256 of the previous file, hex; never empty when hadOld

  template <class Self, class Visit>
  static void Fields(Self& self, Visit&& visit) {
    visit("destination", self.destination);
    visit("dir", self.dir);
    visit("dir_dev", self.dirDev);
    visit("dir_ino", self.dirIno);
    visit("name", self.name);
    visit("temp", self.temp);
    visit("kept", self.kept);
    visit("new_ino", self.newIno);
    visit("had_old", self.hadOld);
    visit("old_dev", self.oldDev);
    visit("old_ino", self.oldIno);
    visit("old_size", self.oldSize);
    visit("old_sum", self.oldSum);
  }
};

// Where a target stands: its fresh files are being written, put in place,
// tested, reloaded, or its previous files are being put back.
inline constexpr std::string_view kPreparing = "preparing";  // fresh files being written; none renamed
inline constexpr std::string_view kPlacing = "placing";
inline constexpr std::string_view kTesting = "testing";
inline constexpr std::string_view kReloading = "reloading";
inline constexpr std::string_view kRestoring = "restoring";

// What a rollback follows, which says whether the reload runs once the
// previous files are back (after a reload or a verification) or not (after a
// configuration test, whose failure kept the reload from running).
inline constexpr std::string_view kAfterTest = "test";
inline constexpr std::string_view kAfterReload = "reload";

struct TargetPlace {
  std::string target{};  // the installation's id
  std::string type{};
  // The certificate whose entry lists the target, when the record names no
  // stored folder (one rebuilt from what a scan found); 0: the record's.
  int64_t certificate = 0;
  std::string phase{};
  std::string after{};  // while restoring: kAfterTest or kAfterReload
  std::vector<FilePlace> files{};

  template <class Self, class Visit>
  static void Fields(Self& self, Visit&& visit) {
    visit("target", self.target);
    visit("type", self.type);
    visit("certificate", self.certificate, json::OmitEmpty);
    visit("phase", self.phase);
    visit("after", self.after, json::OmitEmpty);
    visit("files", self.files);
  }
};

// A stored certificate's folder taking the name its common name now gives.
struct Move {
  std::string from{};
  std::string to{};

  template <class Self, class Visit>
  static void Fields(Self& self, Visit&& visit) {
    visit("from", self.from);
    visit("to", self.to);
  }
};

// The first line of the record: what is needed to report a cut task, which
// a torn write of the rest leaves readable.
struct IntentHead {
  std::string operation{};  // "CERT_INSTALL", "CSR_UPDATE", "restore"
  int64_t taskId = 0;       // 0 for a restore
  std::string dirName{};    // the stored certificate's directory name; empty until it is known

  template <class Self, class Visit>
  static void Fields(Self& self, Visit&& visit) {
    visit("operation", self.operation);
    visit("task_id", self.taskId);
    visit("dir_name", self.dirName);
  }
};

struct Intent {
  std::string operation{};
  int64_t taskId = 0;
  std::string dirName{};
  std::vector<Move> moves{};  // done before anything else
  std::vector<SetSwap> sets{};
  std::vector<TargetPlace> targets{};  // the one whose turn it is; none between turns
  // The new CSR went to the server (or was about to): the server may issue
  // for its key from then on, so that key is the one to keep live.
  bool csrSent = false;
  // Why the record the operation wrote could not be followed: this one was
  // rebuilt at the start from what the agent's own names showed.
  std::string rebuilt{};

  template <class Self, class Visit>
  static void Fields(Self& self, Visit&& visit) {
    visit("operation", self.operation);
    visit("task_id", self.taskId);
    visit("dir_name", self.dirName);
    visit("moves", self.moves, json::OmitEmpty);
    visit("sets", self.sets);
    visit("targets", self.targets);
    visit("csr_sent", self.csrSent, json::OmitEmpty);
    visit("rebuilt", self.rebuilt, json::OmitEmpty);
  }
};

// SHA-256 of what the open file `fd` holds (any kind of descriptor, O_PATH
// included), hex; empty when it cannot be read.
std::string ContentSum(int fd);

// data/.intent.json.
std::string IntentFile();

// A record found at the start.
struct LeftRecord {
  std::optional<Intent> whole;     // read and decoded whole
  std::optional<IntentHead> head;  // what its first line kept, when the rest could not be read
  std::string unreadable;          // why it could not be read whole; empty when it was
};

// The record left by an operation that did not end; none when there is none.
// One that the agent cannot have written (data/ or the file owned by another
// user or writable by others, not a regular file, linked elsewhere too, too
// large) fails, and nothing of it may be used; one that is the agent's but
// cannot be read whole gives what its first line kept.
Result<std::optional<LeftRecord>> ReadIntent();

// Writes the record whole (0600) in place of the one there: its head on a
// line of its own first, made under a hidden fresh name in data/, flushed,
// renamed over data/.intent.json, data/ flushed. Refused in a data/ that
// another user owns or others can write.
Result<void> WriteIntent(const Intent& intent);

// Removes the record and flushes data/; what it names is complete.
Result<void> RemoveIntent();

// The record of one operation: made by whoever runs it (the task loop for a
// task, `restore`, the recovery at start) and handed to every step that
// changes something, which writes it first. One policy for every write: a
// write that fails stops the step before it changes anything, and the step
// fails saying so. (Only the undoing of what was already changed, a
// rollback, goes ahead after its own record failed: leaving a new certificate
// beside an old key would be worse than what a kill at that instant leaves.)
class Operation {
 public:
  Operation(std::string operation, int64_t taskId);
  // Carries on with a record found at the start, which is on disk already.
  explicit Operation(Intent left);
  // Removes the record when it was written and End did not remove it.
  ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // What the next Save writes.
  Intent& Record() { return intent_; }
  const Intent& Record() const { return intent_; }

  // Writes the record.
  [[nodiscard]] Result<void> Save();
  // Names the stored certificate the operation changes, writing the record
  // when the name is news: before any pending set of it is made, so that the
  // next start knows the only folders where one can be left.
  [[nodiscard]] Result<void> Name(std::string_view dirName);
  // Whether a record of this operation may be on disk.
  bool Written() const { return written_; }
  // Removes the record: what it names is complete.
  Result<void> End();
  // Lets go of the record without removing it: the caller removes it once
  // what must outlast it (a cut task's report) is kept.
  void Release() { written_ = false; }

 private:
  Intent intent_;
  bool written_ = false;
};

}  // namespace quendril::store

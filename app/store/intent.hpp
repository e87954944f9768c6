#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json/fields.hpp"
#include "app/store/layout.hpp"
#include "app/utils/error/error.hpp"

// The record of what the operation under way (a task, a `restore`) is about to
// change, written whole and flushed under data/ before the first rename and
// removed when it ends. A kill or a stop leaves it behind, and the next start
// reads it to complete or undo what was cut (recover.hpp): every rename it
// names can be found again by the identities it keeps, so nothing is moved
// that the agent did not make.
namespace quendril::store {

// One set put live under data/: a pending set that takes the live name (the
// live set becoming the backup), or, for a restore, the live set and the
// backup trading places. Directories are told apart by their inode numbers.
struct SetSwap {
  std::string dir{};      // SetDirs::dir
  std::string live{};     // SetDirs::live
  std::string pending{};  // the pending directory's name in `dir`; empty for a restore's exchange
  int64_t newIno = 0;     // the set that is to be live
  int64_t formerIno = 0;  // the set that is to be the backup; 0 when there is none
  bool intoLive = false;  // the live set had no marker: the new files join it

  template <class Self, class Visit>
  static void Fields(Self& self, Visit&& visit) {
    visit("dir", self.dir);
    visit("live", self.live);
    visit("pending", self.pending);
    visit("new_ino", self.newIno);
    visit("former_ino", self.formerIno);
    visit("into_live", self.intoLive);
  }
};

// One file of a target being replaced: its fresh file and the previous one's
// hidden second name, with what tells each from a file put there by another.
struct FilePlace {
  std::string destination{};  // as configured, for messages
  std::string dir{};          // the directory the file lies in, links resolved
  int64_t dirDev = 0;
  int64_t dirIno = 0;
  std::string name{};  // the final name in `dir`
  std::string temp{};  // the fresh file's hidden name
  std::string kept{};  // the previous file's hidden second name
  int64_t newIno = 0;
  bool hadOld = false;
  int64_t oldIno = 0;
  int64_t oldSize = 0;
  std::string oldSum{};  // SHA-256 of the previous file, hex; empty when it could not be read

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
    visit("old_ino", self.oldIno);
    visit("old_size", self.oldSize);
    visit("old_sum", self.oldSum);
  }
};

// Where a target stands: its files are being put in place, its reload runs,
// or its previous files are being put back.
inline constexpr std::string_view kPreparing = "preparing";  // fresh files being written; none renamed
inline constexpr std::string_view kPlacing = "placing";
inline constexpr std::string_view kReloading = "reloading";
inline constexpr std::string_view kRestoring = "restoring";

struct TargetPlace {
  std::string target{};  // the installation's id
  std::string type{};
  std::string phase{};
  std::vector<FilePlace> files{};

  template <class Self, class Visit>
  static void Fields(Self& self, Visit&& visit) {
    visit("target", self.target);
    visit("type", self.type);
    visit("phase", self.phase);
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

struct Intent {
  std::string operation{};    // "CERT_INSTALL", "CSR_UPDATE", "restore", or "store" outside either
  int64_t taskId = 0;         // 0 for a restore
  std::string dirName{};      // the stored certificate's directory name
  std::vector<Move> moves{};  // done before anything else
  std::vector<SetSwap> sets{};
  std::vector<TargetPlace> targets{};  // the one whose turn it is; none between turns
  // The new CSR went to the server (or was about to): the server may issue
  // for its key from then on, so that key is the one to keep live.
  bool csrSent = false;

  template <class Self, class Visit>
  static void Fields(Self& self, Visit&& visit) {
    visit("operation", self.operation);
    visit("task_id", self.taskId);
    visit("dir_name", self.dirName);
    visit("moves", self.moves, json::OmitEmpty);
    visit("sets", self.sets);
    visit("targets", self.targets);
    visit("csr_sent", self.csrSent, json::OmitEmpty);
  }
};

// SHA-256 of what the open file `fd` holds (any kind of descriptor, O_PATH
// included), hex; empty when it cannot be read.
std::string ContentSum(int fd);

// data/.intent.json.
std::string IntentFile();

// The record left by an operation that did not end; none when there is none.
// Fails when the file is there but cannot be read or decoded.
Result<std::optional<Intent>> ReadIntent();

// Writes the record whole (0600) in place of the one there: made in a hidden
// pending directory, flushed, renamed over data/.intent.json, data/ flushed.
Result<void> WriteIntent(const Intent& intent);

// Removes the record and flushes data/; what it names is complete.
Result<void> RemoveIntent();

// The operation of this process under way, the one writer of the base
// directory (it holds the operation lock): its record is written each time it
// is about to change something and removed when the operation ends. Only one
// is open at a time; a nested one (a store within a task) joins the open one.
class Operation {
 public:
  Operation(std::string operation, int64_t taskId);
  ~Operation();  // removes the record when this one opened it
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // The record of the open operation, when there is one.
  static Intent* Current();
  // Writes the current record; nothing without an open operation.
  static Result<void> Save();

 private:
  bool opened_ = false;
};

}  // namespace quendril::store

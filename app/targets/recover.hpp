#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/targets/targets.hpp"
#include "app/utils/error/error.hpp"

// What the next start does with an operation that a kill or a stop cut.
//
// A record that the agent wrote is followed only as far as the configuration
// and the store's layout derive what it names: its certificate's folders and
// sets, and the target whose turn it was, which must be an installation of
// that certificate in certificates.yaml, with each file where that
// installation places it now. Then the store's sets are completed (a CSR
// update's set aside before its CSR left), and the target is brought to one
// pair: its fresh files removed while they were being written; while they
// were placed, tested or reloaded, its new files put in place and its
// configuration test, reload and verification run again, with rollback as
// configured; while a rollback was under way, its previous files put back
// (and reloaded when a reload had failed).
//
// A record that cannot be read, or that names anything else, is not followed:
// the configured targets' folders are looked through for the agent's own
// hidden names and the store for its pending sets, the store is brought back
// to a live pair, every target where a previous file is kept gets it back
// (and is reloaded), and a record of that is written in its place before
// anything moves, so that a second kill finishes the same work.
namespace quendril::targets {

struct RecoveredTarget {
  std::string id;
  std::string type;
  std::string outcome;  // what became of it, for the report and the operator
  bool ok = false;      // the new files stand, tested, reloaded and verified as configured
};

struct Recovered {
  std::string operation{};  // as recorded; empty when no record said
  int64_t taskId = 0;
  std::string dirName{};
  std::string rebuilt{};                 // why the record was not followed (what was looked for instead)
  bool sets = false;                     // the record named sets under data/: completed, or undone
  bool undone = false;                   // a CSR_UPDATE's key and CSR were set aside
  std::vector<std::string> storeDone{};  // what the look through the store did
  std::vector<RecoveredTarget> targets{};
  std::vector<std::string> trouble{};  // what could not be done
  // The line for the cut task's report and the operator: "interrupted by a stop; …".
  std::string Message() const;
};

// Completes or undoes what the record left behind names (see above), records
// each recovered target's outcome (deps.record) and leaves the record on disk
// for the caller to remove once the cut task's report is kept. Nothing when
// there is no record. `configured` is certificates.yaml as read; the caller
// holds the operation lock. Fails, moving nothing, when the record is not the
// agent's own (data/ or the file another user's, or writable by others, not
// a regular file of one name, too large), and, keeping the record, when the
// store's sets are not in a state the record knows.
Result<std::optional<Recovered>> Recover(const config::CertificatesConfig& configured, const Deps& deps = {});

}  // namespace quendril::targets

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/store/intent.hpp"
#include "app/utils/error/error.hpp"

// What the next start does with an operation that a kill or a stop cut: the
// sets it was putting live under data/ are put live (each was whole and
// flushed before the record was written), and the target whose turn it was is
// brought to one pair: its new files kept while they were being placed or
// reloaded (the reload is not run again), its previous files put back when a
// rollback was under way. No hidden name the agent made is left behind; a name
// that holds another file than the one recorded is left alone and told.
namespace quendril::store {

struct Recovered {
  std::string operation{};  // as recorded
  int64_t taskId = 0;
  std::string dirName{};
  bool sets = false;     // the record named sets under data/: completed, or undone
  bool undone = false;   // a CSR_UPDATE's key and CSR were set aside
  std::string target{};  // the target whose turn it was; empty for none
  std::string targetType{};
  std::string targetOutcome{};  // what became of it
  // The line for the cut task's report and the operator: "interrupted by a stop; …".
  std::string Message() const;
};

// Completes or undoes what the record left behind names, then removes the
// record; nothing when there is none. The caller holds the operation lock.
// Fails, keeping the record, when the store's sets are not in a state the
// record knows.
Result<std::optional<Recovered>> Recover();

}  // namespace quendril::store

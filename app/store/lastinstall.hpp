#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/json/fields.hpp"
#include "app/utils/error/error.hpp"

// What an operator needs to diagnose a target on the host: the outcome of the
// last installation into each target of a stored certificate, with the end of
// what its outside programs wrote. Kept beside the store, one file per stored
// certificate, replaced whole at each write.
namespace quendril::store {

// How much of the outside programs' output a record keeps: its end, where the
// reason for a failure usually stands.
inline constexpr size_t kOutputTail = 4096;

struct LastInstall {
  std::string At;      // UTC, as 2027-03-16T05:04:00Z
  int64_t TaskID = 0;  // 0 when an operator's restore installed it
  bool Ok = false;
  std::string Message;
  int64_t DurationMs = 0;
  std::string Output;  // at most kOutputTail bytes
  // The installation was cut by a stop and completed or undone at the next start.
  bool Interrupted = false;
  // The operator's command that installed it when no task did: "deploy";
  // empty for a restore (and for a task).
  std::string By{};

  template <class Self, class Visit>
  static void Fields(Self& self, Visit&& visit) {
    visit("at", self.At);
    visit("task_id", self.TaskID);
    visit("ok", self.Ok);
    visit("message", self.Message);
    visit("duration_ms", self.DurationMs);
    visit("output", self.Output);
    visit("interrupted", self.Interrupted, json::OmitEmpty);
    visit("by", self.By, json::OmitEmpty);
  }
};

struct TargetInstall {
  std::string Target;  // the installation's id
  LastInstall Last;

  template <class Self, class Visit>
  static void Fields(Self& self, Visit&& visit) {
    visit("target", self.Target);
    visit("last", self.Last);
  }
};

// The last kOutputTail bytes of `output`, not starting inside a UTF-8 sequence.
std::string OutputTail(std::string_view output);

// The records of the certificate stored under `dirName`, in the order the
// targets were first installed; none when nothing was recorded yet. Fails when
// the file exists but cannot be read or decoded.
Result<std::vector<TargetInstall>> LastInstalls(std::string_view dirName);

// Replaces the record of `target` (or adds it) and writes the file whole (0600).
Result<void> RecordInstall(std::string_view dirName, const std::string& target, const LastInstall& last);

}  // namespace quendril::store

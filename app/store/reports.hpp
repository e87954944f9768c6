#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/utils/error/error.hpp"

// The reports of tasks that ran, each kept under data/reports until its
// sending has ended: written before the task's record goes, so that whatever
// instant a kill strikes, what is needed to report the task is on disk.
namespace quendril::store {

// Keeps the report of task `taskId` (its body as sent) whole, 0600 in a
// folder 0700 of the agent's own.
Result<void> KeepReport(int64_t taskId, std::string_view body);

// Whether a report of task `taskId` is kept.
bool ReportKept(int64_t taskId);

struct KeptReport {
  int64_t taskId = 0;
  std::string body;
};
// The kept reports, by task id; what could not be read (not one the agent
// wrote, a bad name) is told in `problems` and left alone.
std::vector<KeptReport> KeptReports(std::vector<std::string>& problems);

// Drops the kept report of task `taskId`: it has been sent.
Result<void> DropReport(int64_t taskId);

}  // namespace quendril::store

#include "app/store/recover.hpp"

#include <fmt/format.h>

#include "app/api/tasks/tasks.hpp"
#include "app/manager/manager.hpp"
#include "app/store/lastinstall.hpp"
#include "app/store/names.hpp"
#include "app/targets/targets.hpp"
#include "app/utils/print/print.hpp"
#include "app/utils/utc/utc.hpp"

namespace quendril::manager {

std::optional<CutTask> RecoverCut(const targets::Deps& deps) {
  auto recovered = store::Recover();
  if (!recovered) {
    Print("What a stop cut could not be completed: " + Escaped(recovered.error().Message()) + "\n",
          Level::Error);
    return std::nullopt;
  }
  if (!*recovered) return std::nullopt;
  const store::Recovered& r = **recovered;
  const std::string message = r.Message();
  const std::string what = r.taskId != 0 ? fmt::format("{} task {}", r.operation, r.taskId) : r.operation;
  // A cut task is reported failed: said at error priority, naming the
  // certificate and the target whose turn it was.
  std::string who;
  if (std::optional<int64_t> cert = store::IdOf(r.dirName); cert)
    who = "certificate " + std::to_string(*cert);
  if (!r.target.empty()) {
    who += (who.empty() ? "target " : ", target ") + Escaped(r.target) + " (" + Escaped(r.targetType) + ")";
  }
  Print((who.empty() ? "" : who + ": ") + Escaped(what) + ": " + Escaped(message) + "\n",
        r.taskId != 0 ? Level::Error : Level::Warning);
  task::TaskResponse response;
  response.Status = task::kStatusFailed;
  response.Report.Error = message;
  if (!r.target.empty()) {
    const std::string outcome = "interrupted by a stop: " + r.targetOutcome;
    response.Report.InstallationsResults.push_back({r.target, r.targetType, 0, outcome});
    if (deps.record) {
      deps.record(r.dirName, r.target,
                  store::LastInstall{.At = FormatUTC(deps.now()),
                                     .TaskID = r.taskId,
                                     .Ok = false,
                                     .Message = outcome,
                                     .DurationMs = 0,
                                     .Output = "",
                                     .Interrupted = true});
    }
  }
  if (r.taskId == 0) return std::nullopt;
  return CutTask{r.taskId, std::move(response)};
}

void RecoverAtStart() {
  // Another command (a restore) may be at work on the same base directory.
  auto held = store::LockOperation(std::nullopt);
  if (!held) {
    Print("What a stop cut was not looked at: " + Escaped(held.error().Message()) + "\n", Level::Error);
    return;
  }
  std::optional<CutTask> cut = RecoverCut();
  held->reset();
  if (cut) (void)api::tasks::ReportTask(cut->id, cut->response);
}

}  // namespace quendril::manager

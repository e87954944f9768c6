#include "app/targets/recover.hpp"

#include <fmt/format.h>

#include "app/api/tasks/tasks.hpp"
#include "app/config/certificates.hpp"
#include "app/json/json.hpp"
#include "app/manager/manager.hpp"
#include "app/store/intent.hpp"
#include "app/store/names.hpp"
#include "app/store/reports.hpp"
#include "app/utils/print/print.hpp"

namespace quendril::manager {

void RecoverCut(const targets::Deps& deps) {
  const std::shared_ptr<const config::CertificatesConfig> configured = config::Certificates();
  auto recovered = targets::Recover(*configured, deps);
  if (!recovered) {
    Print("What a stop cut could not be completed: " + Escaped(recovered.error().Message()) + "\n",
          Level::Error);
    return;
  }
  if (!*recovered) return;
  const targets::Recovered& r = **recovered;
  const std::string message = r.Message();
  const std::string what = r.taskId != 0         ? fmt::format("{} task {}", r.operation, r.taskId)
                           : r.operation.empty() ? std::string("an operation")
                                                 : r.operation;
  // A record not followed is something the start could not do: said apart,
  // at error priority, with why; what was done instead follows as a warning.
  if (!r.rebuilt.empty()) {
    Print(Escaped(what) +
              ": its record was not followed, and nothing it names was moved: " + Escaped(r.rebuilt) + "\n",
          Level::Error);
  }
  // A cut task is reported failed: said at error priority, naming the
  // certificate and the targets whose turn it was; a cut restore's
  // completion at warning priority.
  std::string who;
  if (std::optional<int64_t> cert = store::IdOf(r.dirName); cert)
    who = "certificate " + std::to_string(*cert);
  for (const targets::RecoveredTarget& t : r.targets) {
    who += (who.empty() ? "target " : ", target ") + Escaped(t.id) + " (" + Escaped(t.type) + ")";
  }
  Print((who.empty() ? "" : who + ": ") + Escaped(what) + ": " + Escaped(message) + "\n",
        r.taskId != 0 ? Level::Error : Level::Warning);
  for (const std::string& t : r.trouble) {
    Print(Escaped(what) + ": not done at the next start: " + Escaped(t) + "\n", Level::Error);
  }
  // The report is kept before the record goes: a second kill in between
  // leaves both, and the kept report says that the recovery had ended.
  if (r.taskId != 0 && !store::ReportKept(r.taskId)) {
    task::TaskResponse response;
    response.Status = task::kStatusFailed;
    response.Report.Error = message;
    for (const targets::RecoveredTarget& t : r.targets) {
      response.Report.InstallationsResults.push_back(
          {t.id, t.type, 0, t.ok ? "" : "interrupted by a stop: " + t.outcome});
    }
    if (auto kept = store::KeepReport(r.taskId, json::Marshal(response)); !kept) {
      // Without it on disk, the record stays: the next start recovers again
      // and reports then.
      Print(Escaped(what) + ": its report could not be kept, so the record stays: " +
                Escaped(kept.error().Message()) + "\n",
            Level::Error);
      return;
    }
  }
  if (auto removed = store::RemoveIntent(); !removed) {
    Print("What a stop cut: " + Escaped(removed.error().Message()) + "\n", Level::Error);
  }
}

void RecoverAtStart() {
  // Another command (a restore) may be at work on the same base directory.
  {
    auto held = store::LockOperation(std::nullopt);
    if (!held) {
      Print("What a stop cut was not looked at: " + Escaped(held.error().Message()) + "\n", Level::Error);
    } else {
      RecoverCut();
    }
  }
  SendKeptReports(SendReport);
}

}  // namespace quendril::manager

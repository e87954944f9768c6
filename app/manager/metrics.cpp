#include "app/manager/metrics.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "app/api/tasks/tasks.hpp"
#include "app/config/certificates.hpp"
#include "app/paths/paths.hpp"
#include "app/status/status.hpp"
#include "app/task/kinds.hpp"
#include "app/utils/file/file.hpp"
#include "app/utils/file/replace.hpp"
#include "app/utils/print/print.hpp"

namespace quendril::manager {

std::string MetricsFile(const std::string& setting) {
  std::string file = setting;
  // Like every file of the agent's, a relative name hangs off the base directory.
  if (!file.empty() && !file.starts_with('/')) file = paths::Join({paths::BaseDir(), file});
  return file;
}

std::string RemoveMetricsFile(const std::string& setting) {
  const std::string file = MetricsFile(setting);
  struct stat st {};
  if (file.empty() || !PathUsable(file) || ::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  // Not blocking and bounded: the collector's folder may be another user's.
  auto text = file::ReadPlaced(file, file::kReadPlacedLimit);
  // The agent's file begins with the host's families or its own, and always
  // holds its own; status --prometheus saved by hand holds no quendril_agent_info.
  if (!text || !text->starts_with("# HELP quendril_") ||
      text->find("\n# TYPE quendril_agent_info gauge\n") == std::string::npos) {
    return "";
  }
  return ::unlink(file.c_str()) == 0 ? file : "";
}

std::shared_ptr<metrics::Recorder> MetricsFor(const std::string& setting) {
  const std::string file = MetricsFile(setting);
  if (file.empty()) return nullptr;
  return std::make_shared<metrics::Recorder>(metrics::Recorder::Deps{
      .now = [] { return std::chrono::system_clock::now(); },
      .monotonic = [] { return std::chrono::steady_clock::now(); },
      .host =
          [] {
            const auto now = std::chrono::system_clock::now();
            return status::Families(status::Gather(*config::Certificates(), now), now);
          },
      // Readable by the collector, which need not run as the agent's user.
      .write = [file](const std::string& text) { return file::ReplaceWith(file, text, 0644); },
      .failed =
          [file](const Error& e) {
            PrintError("metrics file " + Escaped(file) + " not written: " + Escaped(e.Message()) + "\n",
                       Level::Warning);
          },
      .taskTypes =
          [] {
            std::vector<std::string> names;
            for (const task::TypeRow& type : task::kTypes) names.emplace_back(type.name);
            return names;
          }(),
  });
}

void Observe(LoopDeps& deps, const std::shared_ptr<metrics::Recorder>& recorder) {
  if (!recorder) return;
  deps.polled = [recorder](bool ok) { recorder->Polled(ok); };
  deps.done = [recorder](const task::Task& t, const task::TaskResponse& r) {
    if (r.Report.FailedExchange) recorder->ExchangeFailed(*r.Report.FailedExchange);
    // The server names the type: counted under its own only when the agent
    // carries it out, so that what the server sends cannot add series.
    recorder->TaskDone(Carries(t.TaskType) ? t.TaskType : std::string(task::kOtherType), r.Status);
  };
  // Whether the report arrived is counted here, around the loop's sending.
  deps.reportTask = [recorder, send = deps.reportTask](int64_t id, const task::TaskResponse& r) {
    const Sent sent = send(id, r);
    recorder->Reported(sent.taken);
    return sent;
  };
}

}  // namespace quendril::manager

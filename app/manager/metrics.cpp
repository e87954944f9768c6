#include "app/manager/metrics.hpp"

#include <mutex>

#include "app/api/certificates/certificates.hpp"
#include "app/api/tasks/tasks.hpp"
#include "app/config/certificates.hpp"
#include "app/config/settings.hpp"
#include "app/manager/installs.hpp"
#include "app/paths/paths.hpp"
#include "app/status/status.hpp"
#include "app/utils/file/replace.hpp"
#include "app/utils/print/print.hpp"

namespace quendril::manager {

namespace {

std::mutex adoptedMu;
std::shared_ptr<metrics::Recorder> adopted;  // under adoptedMu
bool stopping = false;                       // under adoptedMu

}  // namespace

void Adopt(const std::shared_ptr<metrics::Recorder>& recorder) {
  std::lock_guard lock(adoptedMu);
  adopted = recorder;
  if (stopping && adopted) adopted->Close();
}

void Stop() {
  std::lock_guard lock(adoptedMu);
  stopping = true;
  if (adopted) adopted->Close();
}

std::shared_ptr<metrics::Recorder> MetricsFromEnvironment() {
  std::string file = config::Getenv(config::kMetricsFile);
  if (file.empty()) return nullptr;
  // Like every file of the agent's, a relative name hangs off the base directory.
  if (!file.starts_with('/')) file = paths::Join({paths::BaseDir(), file});
  return std::make_shared<metrics::Recorder>(metrics::Recorder::Deps{
      .now = [] { return std::chrono::system_clock::now(); },
      .monotonic = [] { return std::chrono::steady_clock::now(); },
      .host =
          [] {
            const auto now = std::chrono::system_clock::now();
            return status::Families(status::Gather(config::Certificates(), now), now);
          },
      // Readable by the collector, which need not run as the agent's user.
      .write = [file](const std::string& text) { return file::ReplaceWith(file, text, 0644); },
      .failed =
          [file](const Error& e) {
            PrintError("metrics file " + Escaped(file) + " not written: " + Escaped(e.Message()) + "\n");
          },
  });
}

void Observe(LoopDeps& deps, const std::shared_ptr<metrics::Recorder>& recorder) {
  if (!recorder) return;
  deps.polled = [recorder](bool ok) { recorder->Polled(ok); };
  deps.done = [recorder](const task::Task& t, const task::TaskResponse& r) {
    recorder->TaskDone(t.TaskType, r.Status);
  };
  // Whether the report arrived is not the loop's business; the metrics count it.
  deps.reportTask = [recorder](int64_t id, const task::TaskResponse& r) {
    recorder->Reported(api::tasks::ReportTask(id, r).has_value());
  };
  deps.handlers.installs = [recorder](const task::Task& t) {
    InstallDeps real = InstallDeps::Real();
    real.download = [recorder](int64_t id) {
      auto cert = api::certificates::Download(id);
      if (!cert) recorder->ExchangeFailed("download");
      return cert;
    };
    return runInstalls(t.CertificateID, real, t.ID);
  };
  deps.handlers.csr = [recorder](const task::Task& t) {
    task::Report r = RunCSR(t.CertificateID);
    // Which exchange failed is told by the words in front of the error, which are fixed.
    if (r.Error.starts_with("error getting certificate: ")) recorder->ExchangeFailed("certificate");
    if (r.Error.starts_with("error updating CSR: ")) recorder->ExchangeFailed("csr");
    return r;
  };
}

}  // namespace quendril::manager

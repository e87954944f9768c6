#include <fmt/format.h>

#include <thread>

#include "app/api/tasks/tasks.hpp"
#include "app/manager/manager.hpp"
#include "app/manager/metrics.hpp"
#include "app/utils/print/print.hpp"

namespace quendril::manager {
namespace {

// A report's error carries server text (a status line, a common name inside a
// path). Escaped, it cannot start a line of its own; a line break that ends the
// text, as the CSR upload's status error does, starts nothing and stays.
std::string shownError(std::string_view text) {
  if (text.ends_with('\n')) return Escaped(text.substr(0, text.size() - 1)) + "\n";
  return Escaped(text);
}

}  // namespace

task::TaskResponse executeTask(const task::Task& t, const Handlers& handlers) {
  const std::function<task::Report(const task::Task&)>* handler = nullptr;
  const char* label = nullptr;
  if (t.TaskType == "CSR_UPDATE") {
    handler = &handlers.csr;
    label = "Error updating CSR: ";
  } else if (t.TaskType == "CERT_INSTALL") {
    handler = &handlers.installs;
    label = "Installation error: ";
  }
  task::TaskResponse response;
  if (handler == nullptr) {
    response.Status = task::kStatusFailed;
    response.Report.Error = "unsupported task type: " + t.TaskType;
    return response;
  }
  response.Report = (*handler)(t);
  if (response.Report.Error.empty()) {
    response.Status = task::kStatusCompleted;
  } else {
    // The labels end in a space and one more goes between label and text: the
    // two spaces after the colon are meant (readers of this line rely on it).
    Print(std::string(label) + " " + shownError(response.Report.Error) + "\n");
    response.Status = task::kStatusFailed;
  }
  return response;
}

void pollOnce(const LoopDeps& deps) {
  auto next = deps.getTask();
  if (deps.polled) deps.polled(next.has_value());
  if (!next) {
    Print("Error finding task: " + Escaped(next.error().Message()) + "\n");
    deps.sleep(kFailedPollPause);
    return;
  }
  if (!next->has_value()) {
    Print(fmt::format("No tasks available ({}s)\n", kEmptyPollPause.count()));
    deps.sleep(kEmptyPollPause);
    return;
  }
  const task::Task& t = **next;
  Print(fmt::format("*** TASK {}, TYPE: {}\n", t.ID, Escaped(t.TaskType)));
  task::TaskResponse response = executeTask(t, deps.handlers);
  deps.reportTask(t.ID, response);  // sent once; its outcome is not looked at
  if (deps.done) deps.done(t, response);
}

void Run() {
  const std::shared_ptr<metrics::Recorder> recorder = MetricsFromEnvironment();
  Adopt(recorder);
  std::thread([recorder] {
    tick(TickerDeps{
        .now = [] { return Clock::now(); },
        .sleepUntil = [](Clock::time_point t) { std::this_thread::sleep_until(t); },
        .beat =
            [recorder] {
              const bool ok = beatOnce();
              if (recorder) recorder->HeartbeatSent(ok);
            },
    });
  }).detach();
  LoopDeps deps{
      .getTask = api::tasks::GetTask,
      .reportTask = [](int64_t id, const task::TaskResponse& r) { (void)api::tasks::ReportTask(id, r); },
      .sleep = [](Clock::duration d) { std::this_thread::sleep_for(d); },
      .handlers = {},
  };
  Observe(deps, recorder);
  for (;;) pollOnce(deps);
}

}  // namespace quendril::manager

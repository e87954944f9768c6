#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/api/tasks/tasks.hpp"
#include "app/json/json.hpp"
#include "app/manager/manager.hpp"
#include "app/manager/metrics.hpp"
#include "app/store/intent.hpp"
#include "app/store/reports.hpp"
#include "app/task/kinds.hpp"
#include "app/utils/print/print.hpp"

namespace quendril::manager {
namespace {

// The task types the agent carries out, one row each: the handler that runs
// it and the words in front of its error line.
struct TaskType {
  std::string_view type;
  Handler Handlers::*handler;
  std::string_view label;
};

constexpr TaskType kTaskTypes[] = {
    {task::RowOf(task::Type::CSRUpdate).name, &Handlers::csr, task::RowOf(task::Type::CSRUpdate).errorLabel},
    {task::RowOf(task::Type::CertInstall).name, &Handlers::installs,
     task::RowOf(task::Type::CertInstall).errorLabel},
};

const TaskType* typeOf(std::string_view type) {
  for (const TaskType& row : kTaskTypes) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

// The operation lock for task `t`, on the file the loop keeps open, waited
// for as long as another command holds it; the wait is told once, as the
// task's next line.
Result<store::Lock> lockFor(store::KeptOperationLock& file, const task::Task& t) {
  auto held = file.Take(std::nullopt, [&](const store::Holder& h) {
    Print(fmt::format("Task {} waits for another command on this base directory to end{}\n", t.ID,
                      h.pid > 0 ? fmt::format(" (PID {})", h.pid) : ""));
  });
  if (!held) return Fail(held.error());
  return std::move(**held);  // a wait without a bound ends with the lock
}

std::mutex reloadMu;
std::condition_variable reloadAsked;
bool reloadPending = false;  // under reloadMu

// Whether a reload was asked for, forgetting it.
bool takeReload() {
  std::lock_guard lock(reloadMu);
  return std::exchange(reloadPending, false);
}

std::mutex adoptedMu;
std::shared_ptr<metrics::Recorder> adopted;  // under adoptedMu
bool stopping = false;                       // under adoptedMu

// Held from a report's sending until its kept copy is dropped. A stop waits
// for it, at most kStopWaitsForAReport, and keeps it: a report the server
// took just before the stop is not sent again at the next start, and none
// begins after.
std::timed_mutex reporting;
constexpr std::chrono::seconds kStopWaitsForAReport{5};

}  // namespace

void Adopt(const std::shared_ptr<metrics::Recorder>& recorder) {
  std::lock_guard lock(adoptedMu);
  adopted = recorder;
  if (stopping && adopted) adopted->Close();
}

void Stop() {
  {
    std::lock_guard lock(adoptedMu);
    if (stopping) return;
    stopping = true;
    if (adopted) adopted->Close();
  }
  if (!reporting.try_lock_for(kStopWaitsForAReport)) {
    Print("A report is still on its way as the agent stops; it is sent again at the next start\n",
          Level::Warning);
  }
}

void SendKeptReports(const ReportSender& send) {
  std::vector<std::string> problems;
  for (const store::KeptReport& kept : store::KeptReports(problems)) {
    std::lock_guard sending(reporting);
    auto value = json::ParseWhole(kept.body);
    auto response = value ? json::Decode<task::TaskResponse>(std::move(*value))
                          : Result<task::TaskResponse>(Fail(value.error()));
    if (!response) {
      problems.push_back(fmt::format("the kept report of task {} cannot be read ({}); dropped", kept.taskId,
                                     response.error().Message()));
    } else {
      // Sent once, as every report is: whatever came of it, it is not sent again.
      (void)send(kept.taskId, *response);
    }
    if (auto dropped = store::DropReport(kept.taskId); !dropped)
      problems.push_back(dropped.error().Message());
  }
  for (const std::string& p : problems) Print(Escaped(p) + "\n", Level::Error);
}

Sent SendReport(int64_t id, const task::TaskResponse& response) {
  Sent sent;
  sent.taken = api::tasks::ReportTask(id, response, sent.answered).has_value();
  return sent;
}

void RequestReload() {
  {
    std::lock_guard lock(reloadMu);
    reloadPending = true;
  }
  reloadAsked.notify_all();
}

void ReloadIfAsked(const std::function<void()>& reload) {
  if (reload && takeReload()) reload();
}

void PauseFor(Clock::duration d, const std::function<void()>& reload) {
  const Clock::time_point until = Clock::now() + d;
  for (;;) {
    std::unique_lock lock(reloadMu);
    if (!reloadAsked.wait_until(lock, until, [&] { return reload && reloadPending; })) return;
    reloadPending = false;
    lock.unlock();
    reload();
  }
}

bool StopBegun() {
  {
    std::lock_guard lock(adoptedMu);
    if (stopping) return true;
  }
  // Blocked in every thread, a stop signal is the process's own until the
  // main thread's wait takes it; the service manager sends it to the main
  // process before the rest of the service.
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

bool Carries(std::string_view type) { return typeOf(type) != nullptr; }

task::TaskResponse ExecuteTask(const task::Task& t, store::Operation& operation, const Handlers& handlers) {
  task::TaskResponse response;
  const TaskType* row = typeOf(t.TaskType);
  if (row == nullptr) {
    response.Status = task::kStatusFailed;
    response.Report.Error = "unsupported task type: " + t.TaskType;
    return response;
  }
  response.Report = (handlers.*(row->handler))(t, operation);
  if (response.Report.Error.empty()) {
    response.Status = task::kStatusCompleted;
  } else {
    // The labels end in a space and one more goes between label and text: the
    // two spaces after the colon are meant (readers of this line rely on it).
    // The error carries server text (a status line, a common name inside a
    // path): escaped, it cannot start a line of its own.
    Print(std::string(row->label) + " " + EscapedEndingBreakKept(response.Report.Error) + "\n", Level::Error);
    response.Status = task::kStatusFailed;
  }
  return response;
}

void PollOnce(const LoopDeps& deps) {
  auto next = deps.getTask();
  if (deps.polled) deps.polled(next.has_value());
  if (!next) {
    Print("Error finding task: " + Escaped(next.error().Message()) + "\n", Level::Error);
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
  task::TaskResponse response;
  bool kept = false;
  auto notCarriedOut = [&](const Error& why) {
    Print(fmt::format("Task {} not carried out: {}\n", t.ID, Escaped(why.Message())));
    response.Status = task::kStatusFailed;
    response.Report.Error = why.Message();
  };
  // A task the agent does not carry out changes nothing: it is reported
  // without the lock or a record.
  if (!Carries(t.TaskType)) {
    store::Operation none(t.TaskType, t.ID);  // never written
    response = ExecuteTask(t, none, deps.handlers);
  } else if (Result<store::Lock> held = deps.lock ? deps.lock(t) : Result<store::Lock>(store::Lock()); held) {
    // What the task changes is recorded under its id; written at once where
    // the store is locked for it, so that a task cut at any point is reported
    // at the next start. A task whose record cannot be written is not
    // carried out: nothing it changed could be completed after a kill.
    store::Operation operation(t.TaskType, t.ID);
    const bool recorded = held->Held();
    if (auto saved = recorded ? operation.Save() : Result<void>(); !saved) {
      notCarriedOut(Error::Prefixed("record the task: ", saved.error()));
    } else {
      response = ExecuteTask(t, operation, deps.handlers);
    }
    // Within the operation's scope, before its report is kept: its record
    // must outlive the process, and the next start reports the task as cut.
    if (deps.stopping && deps.stopping()) {
      if (deps.halt) deps.halt();
      return;
    }
    if (recorded) {
      // The report is kept before the record goes, so that a kill between
      // the two still leaves what is needed to send it (and says that the
      // task ended); it is dropped once its sending has ended.
      auto keep = store::KeepReport(t.ID, json::Marshal(response));
      if (!keep) {
        PrintError("Task " + std::to_string(t.ID) +
                       ": its report is not kept until it is sent: " + Escaped(keep.error().Message()) + "\n",
                   Level::Error);
      }
      kept = keep.has_value();
      if (auto ended = operation.End(); !ended) {
        PrintError("Task " + std::to_string(t.ID) + ": " + Escaped(ended.error().Message()) + "\n",
                   Level::Error);
      }
    }
  } else {
    notCarriedOut(held.error());
  }
  // Sent once, whatever comes of it (the server hands out a task whose report
  // it lost again); the kept copy only stands in for a sending that a kill or
  // a stop cut, and goes at the next start.
  {
    std::lock_guard sending(reporting);
    (void)deps.reportTask(t.ID, response);
    if (kept) {
      if (auto dropped = store::DropReport(t.ID); !dropped) {
        PrintError(Escaped(dropped.error().Message()) + "\n", Level::Error);
      }
    }
  }
  if (deps.done) deps.done(t, response);
}

Handlers ServiceHandlers(const config::Settings& settings) {
  return Handlers{
      .csr =
          [&settings](const task::Task& t, store::Operation& operation) {
            return RunCSR(t.CertificateID, settings.subject, operation);
          },
      .installs = [](const task::Task& t,
                     store::Operation& operation) { return RunInstalls(t.CertificateID, operation); },
  };
}

void Run(const config::Settings& settings, const std::function<void()>& reload) {
  const std::shared_ptr<metrics::Recorder> recorder = MetricsFor(settings.reporting.metricsFile);
  Adopt(recorder);
  std::thread([recorder] {
    Tick(TickerDeps{
        .now = [] { return Clock::now(); },
        .sleepUntil = [](Clock::time_point t) { std::this_thread::sleep_until(t); },
        .beat =
            [recorder] {
              const bool ok = BeatOnce();
              if (recorder) recorder->HeartbeatSent(ok);
            },
    });
  }).detach();
  LoopDeps deps{
      .getTask = api::tasks::GetTask,
      .reportTask = SendReport,
      .sleep = [&reload](Clock::duration d) { PauseFor(d, reload); },
      .handlers = ServiceHandlers(settings),
      .lock = [file = std::make_shared<store::KeptOperationLock>()](
                  const task::Task& t) { return lockFor(*file, t); },
      .stopping = StopBegun,
      // The main thread ends the process.
      .halt =
          [] {
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
          },
  };
  Observe(deps, recorder);
  RecoverAtStart();
  for (;;) {
    ReloadIfAsked(reload);
    PollOnce(deps);
  }
}

}  // namespace quendril::manager

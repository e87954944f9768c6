#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "app/api/tasks/tasks.hpp"
#include "app/json/json.hpp"
#include "app/manager/manager.hpp"
#include "app/manager/metrics.hpp"
#include "app/store/intent.hpp"
#include "app/store/reports.hpp"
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
    {"CSR_UPDATE", &Handlers::csr, "Error updating CSR: "},
    {"CERT_INSTALL", &Handlers::installs, "Installation error: "},
};

const TaskType* typeOf(std::string_view type) {
  for (const TaskType& row : kTaskTypes) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

// The operation lock for task `t`, waited for as long as another command
// holds it; the wait is told once, as the task's next line.
Result<store::Lock> lockFor(const task::Task& t) {
  auto held = store::LockOperation(std::nullopt, [&](const store::Holder& h) {
    Print(fmt::format("Task {} waits for another command on this base directory to end{}\n", t.ID,
                      h.pid > 0 ? fmt::format(" (PID {})", h.pid) : ""));
  });
  if (!held) return Fail(held.error());
  return std::move(**held);  // a wait without a bound ends with the lock
}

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
  if (Result<store::Lock> held = deps.lock ? deps.lock(t) : Result<store::Lock>(store::Lock()); held) {
    // What the task changes is recorded under its id; written at once where
    // the store is locked for it, so that a task cut at any point is reported
    // at the next start. A task whose record cannot be written is not
    // carried out: nothing it changed could be completed after a kill.
    store::Operation operation(t.TaskType, t.ID);
    const bool recorded = held->Held() && Carries(t.TaskType);
    if (auto saved = recorded ? operation.Save() : Result<void>(); !saved) {
      notCarriedOut(Error::Prefixed("record the task: ", saved.error()));
    } else {
      response = ExecuteTask(t, operation, deps.handlers);
    }
    if (recorded) {
      // The report is kept before the record goes, so that a kill between
      // the two still leaves what is needed to send it (and says that the
      // task ended); it is dropped once the server has it.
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
  // Sent once; a report the server did not take waits for the next start.
  if (deps.reportTask(t.ID, response).answered && kept) {
    if (auto dropped = store::DropReport(t.ID); !dropped) {
      PrintError(Escaped(dropped.error().Message()) + "\n", Level::Error);
    }
  }
  if (deps.done) deps.done(t, response);
}

void Run() {
  const std::shared_ptr<metrics::Recorder> recorder = MetricsFromEnvironment();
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
  // A report the server did not answer is kept, and sent again before the
  // next poll until it has been.
  bool waiting = false;
  LoopDeps deps{
      .getTask = api::tasks::GetTask,
      .reportTask =
          [&waiting](int64_t id, const task::TaskResponse& r) {
            const Sent sent = SendReport(id, r);
            waiting = waiting || !sent.answered;
            return sent;
          },
      .sleep = [](Clock::duration d) { std::this_thread::sleep_for(d); },
      .handlers = {},
      .lock = lockFor,
  };
  Observe(deps, recorder);
  waiting = RecoverAtStart();
  for (;;) {
    if (waiting) waiting = !SendKeptReports(SendReport);
    PollOnce(deps);
  }
}

}  // namespace quendril::manager

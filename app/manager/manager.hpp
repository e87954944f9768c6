#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "app/config/settings.hpp"
#include "app/manager/installs.hpp"
#include "app/store/intent.hpp"
#include "app/store/lock.hpp"
#include "app/targets/targets.hpp"
#include "app/task/types.hpp"
#include "app/utils/error/error.hpp"

// The agent's working life after start-up: the task loop, its handlers and the
// heartbeat.
namespace quendril::manager {

using Clock = std::chrono::steady_clock;

// The loop's fixed timings.
inline constexpr std::chrono::seconds kFailedPollPause{10};
inline constexpr std::chrono::seconds kEmptyPollPause{20};
inline constexpr std::chrono::seconds kHeartbeatPeriod{30};

// Starts the heartbeat, then polls, dispatches and reports for ever, with
// the settings start-up read (the shared client already made from their
// server part). Between tasks, and at once during a pause, it calls `reload`
// when RequestReload was called since the last time.
[[noreturn]] void Run(const config::Settings& settings, const std::function<void()>& reload = {});

// Asks the loop to reload (any thread, at any time; several asks before the
// loop takes them are one). Never interrupts a task.
void RequestReload();

// The loop's pause: `d` long, unless `reload` is set, which then runs (on the
// caller's thread) as soon as RequestReload asks for it; the pause goes on to
// its end afterwards.
void PauseFor(Clock::duration d, const std::function<void()>& reload);

// Runs `reload` when RequestReload asked for it since the last time.
void ReloadIfAsked(const std::function<void()>& reload);

// Called as the agent stops, from another thread than Run's, before the
// process ends: waits for a write of the metrics file in progress and refuses
// later ones, so that no half-made file is left beside it; and lets a report
// on its way end and its kept copy go (for a few seconds at most), so that a
// report the server took just before the stop is not sent again at the next
// start.
void Stop();

// Completes or undoes what a kill or a stop left half done (targets::Recover),
// records the cut target's outcome, and keeps the failed report due for the
// cut task under data/ (store::KeepReport) before the record goes; for a
// restore nothing is reported. The caller holds the operation lock.
void RecoverCut(const targets::Deps& deps = {});

// At start, before the first poll and holding the operation lock: RecoverCut;
// then, the lock let go, the reports kept under data/ go to the server
// (SendKeptReports).
void RecoverAtStart();

// What became of a report sent: whether the server answered at all (then it
// has reached the server, whatever it said), and whether it took it (200,
// with an answer that reads).
struct Sent {
  bool answered = false;
  bool taken = false;
};
using ReportSender = std::function<Sent(int64_t, const task::TaskResponse&)>;

// Sends every report kept under data/ (a cut task's, or one whose sending a
// kill or a stop cut) through `send`, once, and drops it whatever came of it:
// like any report, one the server did not take is not sent again.
void SendKeptReports(const ReportSender& send);

// Sends a task's report to the server (api::tasks::ReportTask).
Sent SendReport(int64_t id, const task::TaskResponse& response);

// Carries out a CSR_UPDATE task for the certificate, the CSR's subject made
// with `subject`, recording each step in `operation`.
task::Report RunCSR(int64_t certId, const config::Subject& subject, store::Operation& operation);

// Carries out a CERT_INSTALL task for the certificate, recording each step in
// `operation` and each target's outcome under the operation's task id.
task::Report RunInstalls(int64_t certId, store::Operation& operation, const InstallDeps& deps = {});

// ---- seams through which tests drive the loops without waiting ----

// A task's handler: it records each step in the task's operation.
using Handler = std::function<task::Report(const task::Task&, store::Operation&)>;

struct Handlers {
  Handler csr;
  Handler installs;
};

// The service's handlers: RunCSR and RunInstalls with what `settings` give
// them, which must outlive the handlers.
Handlers ServiceHandlers(const config::Settings& settings);

// Whether the agent carries out tasks of `type` (CSR_UPDATE, CERT_INSTALL).
bool Carries(std::string_view type);

// Runs the handler for the task's type and turns its report into a response.
task::TaskResponse ExecuteTask(const task::Task& task, store::Operation& operation,
                               const Handlers& handlers = {});

struct LoopDeps {
  std::function<Result<std::optional<task::Task>>()> getTask;
  // Sends a task's report.
  ReportSender reportTask;
  std::function<void(Clock::duration)> sleep;
  Handlers handlers;
  // Told of each poll's outcome and of each task once it is reported; for
  // the metrics file. Either may be empty.
  std::function<void(bool ok)> polled{};
  std::function<void(const task::Task&, const task::TaskResponse&)> done{};
  // Takes the operation lock before a task is carried out (the agent's waits
  // while a `restore` holds it); released before the report goes out. A task
  // whose lock cannot be taken is reported failed with the reason, untouched.
  // A task of a type the agent does not carry out takes none.
  // Empty: the task runs without one.
  std::function<Result<store::Lock>(const task::Task&)> lock{};
  // Whether the agent is stopping. A task that ends while it is (the service
  // manager's stop signal reaches a running program too, which then fails
  // the task) is not reported: its record stays for the next start, which
  // reports it as cut by the stop, and `halt` is called, which in the agent
  // waits for the process to end. Empty: never.
  std::function<bool()> stopping{};
  std::function<void()> halt{};
};

// Whether Stop was called or a stop signal (SIGTERM, SIGINT) waits for the
// main thread, which takes it.
bool StopBegun();

// One turn of the task loop: poll, then pause or carry out (holding the
// operation lock) and report a task. A task carried out under the lock is
// recorded from the start (store::Operation), and its report is kept under
// data/ before the record goes, until the server took it.
void PollOnce(const LoopDeps& deps);

struct TickerDeps {
  std::function<Clock::time_point()> now;
  std::function<void(Clock::time_point)> sleepUntil;
  std::function<void()> beat;
  Clock::duration period = kHeartbeatPeriod;
};

// Calls beat on a fixed grid counted from the start: ticks that fall due while
// a beat runs are taken once when it returns, the rest dropped. Runs `turns`
// beats, or for ever when turns is empty.
void Tick(const TickerDeps& deps, std::optional<int> turns = std::nullopt);

// One heartbeat and its line; whether the server accepted it.
bool BeatOnce();

}  // namespace quendril::manager

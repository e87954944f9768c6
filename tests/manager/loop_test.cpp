/*
 * Runs the agent's loops one step at a time and compares the exact text printed, the pauses asked
 * for and the reports sent. ExecuteTask is checked first for how a task's type picks a handler and
 * how the report's error becomes a status; PollOnce then wraps that in fetching, locking,
 * reporting and pausing, with lambdas in place of its dependencies. BeatOnce takes no
 * dependencies, so it talks to a loopback server through the process-wide client, while Tick runs
 * on a fake clock. Standard output, the default client and the base directory are shared by the
 * whole process: each step runs under a capture, and tests that move the base directory put it
 * back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>

#include "app/httpclient/client.hpp"
#include "app/json/json.hpp"
#include "app/manager/manager.hpp"
#include "app/paths/paths.hpp"
#include "app/store/intent.hpp"
#include "tests/support/raw_server.hpp"
#include "tests/support/support.hpp"

namespace quendril::manager {
namespace {

using namespace std::chrono_literals;
using testing::CaptureStdout;

// A report with its error set and nothing else, which is how the handlers in these tests make a
// task fail.
task::Report WithError(std::string e) {
  task::Report r;
  r.Error = std::move(e);
  return r;
}

// The type is matched exactly, so "csr_update" in lower case is as unsupported as "RENEW". An
// unsupported type calls no handler and prints nothing: its error goes into the report alone. An
// error returned by a handler is printed as well.
TEST(ExecuteTaskTest, DispatchAndStatus) {
  store::Operation operation("task", 1);  // never written: the handlers here change nothing
  std::vector<std::string> called;
  // Both handlers write to the one list, so a row shows which of them ran and that it was given
  // the task itself: the 7 in "csr 7" is the certificate ID passed to ExecuteTask below.
  Handlers handlers{
      .csr =
          [&](const task::Task& t, store::Operation&) {
            called.push_back("csr " + std::to_string(t.CertificateID));
            return task::Report{};
          },
      .installs =
          [&](const task::Task& t, store::Operation&) {
            called.push_back("installs " + std::to_string(t.CertificateID));
            return WithError("E1");
          },
  };
  struct Case {
    std::string type;
    std::string status;
    std::string error;
    std::string printed;
    std::vector<std::string> called;
  };
  // Two spaces after "error:" in the printed line: the label's own and the separator's.
  const Case cases[] = {
      {"CSR_UPDATE", "completed", "", "", {"csr 7"}},
      {"CERT_INSTALL", "failed", "E1", "Installation error:  E1\n", {"installs 7"}},
      {"csr_update", "failed", "unsupported task type: csr_update", "", {}},
      {"", "failed", "unsupported task type: ", "", {}},
      {"RENEW", "failed", "unsupported task type: RENEW", "", {}},
  };
  for (const auto& c : cases) {
    // The handlers hold this list by reference for all rows. Without the clearing, the second row
    // would find "csr 7" ahead of its own "installs 7".
    called.clear();
    CaptureStdout out;
    task::TaskResponse r = ExecuteTask(task::Task{1, 7, c.type, "", 0}, operation, handlers);
    EXPECT_EQ(out.Take(), c.printed) << c.type;
    EXPECT_EQ(r.Status, c.status) << c.type;
    EXPECT_EQ(r.Report.Error, c.error) << c.type;
    EXPECT_EQ(called, c.called) << c.type;
    // A failure for an unsupported type must not bring along parts of a report that no handler
    // produced.
    EXPECT_FALSE(r.Report.Summary || r.Report.CSRResult || !r.Report.InstallationsResults.empty()) << c.type;
  }

  // The CSR side prints a failure under a label of its own, which the table does not reach. The
  // installs handler can stay empty because a CSR_UPDATE task does not call it.
  Handlers csrFails{.csr = [](const task::Task&,
                              store::Operation&) { return WithError("error generating CSR: exit status 1"); },
                    .installs = {}};
  CaptureStdout out;
  EXPECT_EQ(ExecuteTask(task::Task{1, 2, "CSR_UPDATE", "", 0}, operation, csrFails).Status, "failed");
  EXPECT_EQ(out.Take(), "Error updating CSR:  error generating CSR: exit status 1\n");
}

// The status follows the report's error alone. A summary of what happened on the targets neither
// turns the task into a failed one nor prints a line.
TEST(ExecuteTaskTest, ReportWithFailedTargetsButNoErrorIsCompleted) {
  store::Operation operation("task", 1);  // never written: the handler here changes nothing
  task::Report r;
  r.Summary = task::Summary{2, 1, 1, 5};
  Handlers h{.csr = {}, .installs = [&](const task::Task&, store::Operation&) { return r; }};
  CaptureStdout out;
  auto resp = ExecuteTask(task::Task{1, 2, "CERT_INSTALL", "", 0}, operation, h);
  EXPECT_EQ(resp.Status, "completed");
  EXPECT_EQ(out.Take(), "");
}

// A poll has three outcomes: a failure pauses for 10 s, an empty answer for 20 s, and a task is
// executed and reported with no pause, so that the next poll can follow at once.
TEST(PollOnceTest, PausesAndReports) {
  struct Case {
    // Three states in one value: an error when the poll failed, an empty optional when it
    // succeeded without a task, and otherwise the task.
    Result<std::optional<task::Task>> polled;
    std::string printed;
    std::vector<Clock::duration> sleeps;
    std::vector<int64_t> reported;
  };
  std::vector<Case> cases;
  cases.push_back({Fail(Error("API error: 500 Internal Server Error")),
                   "Error finding task: API error: 500 Internal Server Error\n",
                   {10s},
                   {}});
  cases.push_back({std::optional<task::Task>{}, "No tasks available (20s)\n", {20s}, {}});
  // The type has no handler, so the empty handlers below are not called and the task still ends in
  // a report, under its own ID 42.
  cases.push_back(
      {std::optional<task::Task>{task::Task{42, 3, "NOPE", "", 0}}, "*** TASK 42, TYPE: NOPE\n", {}, {42}});
  for (const auto& c : cases) {
    std::vector<Clock::duration> sleeps;
    std::vector<int64_t> reported;
    std::vector<std::string> bodies;
    // The lock, done, stopping and halt members stay at their defaults, so this also covers
    // PollOnce for a caller that sets none of them.
    LoopDeps deps{
        .getTask = [&] { return c.polled; },
        .reportTask =
            [&](int64_t id, const task::TaskResponse& r) {
              reported.push_back(id);
              bodies.push_back(json::Marshal(r));
              return Sent{.answered = true, .taken = true};
            },
        .sleep = [&](Clock::duration d) { sleeps.push_back(d); },
        .handlers = {},
    };
    CaptureStdout out;
    PollOnce(deps);
    EXPECT_EQ(out.Take(), c.printed);
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(reported, c.reported);
    // The first two rows report nothing, and indexing their empty list would be out of range. In
    // the JSON, the parts of the report that were not set are left out rather than written as
    // null.
    if (!bodies.empty()) {
      EXPECT_EQ(bodies[0], R"({"status":"failed","report":{"error":"unsupported task type: NOPE"}})");
    }
  }
}

// A task is carried out holding the operation lock, which is let go before the
// report goes out; a task whose lock cannot be taken is not carried out and is
// reported failed with the reason.
TEST(PollOnceTest, TaskRunsHoldingTheOperationLock) {
  testing::TempDir base;
  std::filesystem::create_directories(base / "config");
  const std::string oldBase = paths::BaseDir();
  // The base directory is process-wide. Pointing it at a temporary one keeps the operation lock
  // taken here apart from that of an agent installed on the machine.
  paths::Init(base.str());
  // Tries the lock without waiting. An error or an empty optional both count as held. When the try
  // succeeds, the lock belongs to the probe and goes with it on return, so asking does not change
  // the answer for the next caller. This relies on the lock shutting out a second taker in the
  // same process too.
  auto freeNow = [] {
    auto probe = store::LockOperation(0ms);
    return probe && probe->has_value();
  };
  struct Case {
    const char* name;
    std::function<Result<store::Lock>(const task::Task&)> lock;
    std::vector<std::string> events;
    std::string printed, report;
  };
  // The first row takes the real lock and moves it out to PollOnce, which then decides how long it
  // lives. The double dereference unwraps the result and then the optional unchecked, so nothing
  // else may hold the lock at that point. In the second row there is no "task" event: the handler
  // is not reached, and the reason for the refusal appears both in the printed line and in the
  // report.
  const Case cases[] = {
      {"locked",
       [](const task::Task&) -> Result<store::Lock> { return std::move(**store::LockOperation(0ms)); },
       {"task, store held", "report, store free"},
       "*** TASK 8, TYPE: CSR_UPDATE\n",
       R"({"status":"completed","report":{}})"},
      {"lock refused",
       [](const task::Task&) -> Result<store::Lock> {
         return Fail(Error("lock /b/data/.operation.lock: permission denied"));
       },
       {"report, store free"},
       "*** TASK 8, TYPE: CSR_UPDATE\nTask 8 not carried out: lock /b/data/.operation.lock: permission "
       "denied\n",
       R"({"status":"failed","report":{"error":"lock /b/data/.operation.lock: permission denied"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> events;
    std::string report;
    LoopDeps deps{
        .getTask =
            [] {
              return std::optional<task::Task>{task::Task{8, 1, "CSR_UPDATE", "", 0}};
            },
        .reportTask =
            [&](int64_t, const task::TaskResponse& r) {
              // Probing from inside the callback shows the state at the moment of sending. With
              // the lock already free, a slow exchange with the server does not hold up another
              // operation.
              events.push_back(std::string("report, store ") + (freeNow() ? "free" : "held"));
              report = json::Marshal(r);
              return Sent{.answered = true, .taken = true};
            },
        .sleep = [](Clock::duration) {},
        .handlers = {.csr =
                         [&](const task::Task&, store::Operation&) {
                           events.push_back(std::string("task, store ") + (freeNow() ? "free" : "held"));
                           return task::Report{};
                         },
                     .installs = {}},
        .lock = c.lock,
    };
    CaptureStdout out;
    PollOnce(deps);
    EXPECT_EQ(out.Take(), c.printed);
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(report, c.report);
  }
  // The checks above are EXPECTs, which carry on after a failure, so this line is reached even
  // then. An ASSERT would return early and leave later tests on a deleted directory.
  paths::Init(oldBase);
}

// A task that ends while the agent stops (the stop signal reached its
// reload too, which failed it) is not reported: the agent halts with the
// task's record still on disk, for the next start to report it as cut. A
// task that ends otherwise is reported and its record removed.
TEST(PollOnceTest, TaskEndingDuringAStopIsLeftForTheNextStart) {
  testing::TempDir base;
  std::filesystem::create_directories(base / "config");
  const std::string oldBase = paths::BaseDir();
  paths::Init(base.str());
  // Asked for after Init, so that the path is taken with the temporary base in place.
  const std::filesystem::path intent = store::IntentFile();
  // The two rounds differ only in what stopping answers. While stopping, halt is the one callback
  // run; otherwise the report goes out first, done follows it, and halt is not called.
  for (const bool stopping : {true, false}) {
    SCOPED_TRACE(stopping ? "stopping" : "running");
    std::vector<std::string> events;
    LoopDeps deps{
        .getTask =
            [] {
              return std::optional<task::Task>{task::Task{9, 1, "CERT_INSTALL", "", 0}};
            },
        .reportTask =
            [&](int64_t, const task::TaskResponse&) {
              events.push_back("reported");
              return Sent{.answered = true, .taken = true};
            },
        .sleep = [](Clock::duration) {},
        .handlers = {.csr = {},
                     .installs =
                         [](const task::Task&, store::Operation&) {
                           // The error is the same in both rounds, so the choice between halting
                           // and reporting cannot come from its text.
                           return WithError("apache reload failed: signal: terminated");
                         }},
        .done = [&](const task::Task&, const task::TaskResponse&) { events.push_back("done"); },
        .lock = [](const task::Task&) -> Result<store::Lock> {
          return std::move(**store::LockOperation(0ms));
        },
        .stopping = [&] { return stopping; },
        .halt = [&] { events.push_back(std::filesystem::exists(intent) ? "halted, record kept" : "halted"); },
    };
    CaptureStdout out;
    // The halt given here returns, so the single expected event also shows that PollOnce does
    // nothing more after calling it.
    PollOnce(deps);
    (void)out.Take();
    const std::vector<std::string> want = stopping ? std::vector<std::string>{"halted, record kept"}
                                                   : std::vector<std::string>{"reported", "done"};
    EXPECT_EQ(events, want);
  }
  paths::Init(oldBase);
}

// Server text reaches these lines through a poll's error, a task's type and a
// report's error: escaped, it cannot start a line of its own or colour the
// terminal. A line break that ends an error (the CSR upload's status error has
// one) starts nothing and is kept.
TEST(PollOnceTest, ServerTextIsPrintedEscaped) {
  // Holds a line break followed by a convincing task line, then a terminal colour sequence. The
  // hex escape ends at the bracket, which is not a hex digit; a digit or a letter from a to f in
  // that place would be read as part of it.
  const std::string forged = "x\n*** TASK 9, TYPE: CERT_INSTALL\x1b[31m";
  // The same text as it must appear: the break and the escape byte are spelled out in visible
  // characters, so all of it stays on one line.
  const std::string shown = "x\\n*** TASK 9, TYPE: CERT_INSTALL\\x1b[31m";
  struct Case {
    const char* what;
    Result<std::optional<task::Task>> polled;
    std::string reportError;
    std::string printed;
  };
  // The forged type is unsupported as well, yet its row expects a single line, since that error
  // goes only into the report. In the last row the break inside the text is spelled out, while the
  // final one is kept and followed by the line's own, hence the two at the end.
  std::vector<Case> cases;
  cases.push_back({"poll error", Fail(Error("API error: 500 " + forged)), "",
                   "Error finding task: API error: 500 " + shown + "\n"});
  cases.push_back({"task type", std::optional<task::Task>{task::Task{5, 1, forged, "", 0}}, "",
                   "*** TASK 5, TYPE: " + shown + "\n"});
  cases.push_back(
      {"report error", std::optional<task::Task>{task::Task{6, 1, "CSR_UPDATE", "", 0}},
       "error getting certificate: " + forged,
       "*** TASK 6, TYPE: CSR_UPDATE\nError updating CSR:  error getting certificate: " + shown + "\n"});
  cases.push_back({"report error ending in a line break",
                   std::optional<task::Task>{task::Task{7, 1, "CERT_INSTALL", "", 0}},
                   "URL PETICION: u | API error: 500 " + forged + "\n",
                   "*** TASK 7, TYPE: CERT_INSTALL\nInstallation error:  URL PETICION: u | API error: 500 " +
                       shown + "\n\n"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both handlers return the row's error, so the task's type alone decides which label is
    // printed before it. The rows without an error do not reach a handler.
    LoopDeps deps{
        .getTask = [&] { return c.polled; },
        .reportTask = [](int64_t, const task::TaskResponse&) { return Sent{}; },
        .sleep = [](Clock::duration) {},
        .handlers = {.csr = [&](const task::Task&, store::Operation&) { return WithError(c.reportError); },
                     .installs = [&](const task::Task&,
                                     store::Operation&) { return WithError(c.reportError); }},
    };
    CaptureStdout out;
    PollOnce(deps);
    EXPECT_EQ(out.Take(), c.printed);
  }
}

// The reason phrase of the HTTP status line is the server's to choose and ends up in the error, so
// it needs the same escaping as a task's text.
TEST(BeatOnceTest, ServerStatusIsPrintedEscaped) {
  testing::RawServer server([](const std::string&) {
    return testing::RawServer::Reply{.bytes = "HTTP/1.1 500 Oops\x1b[2J\r\nContent-Length: 0\r\n\r\n"};
  });
  // The default client stays set after the test, so a test that calls BeatOnce must first set one
  // for its own server.
  httpclient::SetDefault(httpclient::New({.url = server.URL(), .token = "token"}));
  CaptureStdout out;
  BeatOnce();
  EXPECT_EQ(out.Take(), "Error sending heartbeat: API error: 500 Oops\\x1b[2J\n");
}

// Each kind of line the loops write, and how it reaches the journal: errors at
// priority 3, the rest at 6, every physical line prefixed. Off the journal the
// bytes are as ever; at LOG_LEVEL=warning only the failures are written.
TEST(JournalTest, EachLineAtItsPriority) {
  // Atomic because the server's handler reads it on another thread while the rows below change it.
  std::atomic<int> answer = 200;
  testing::RawServer server([&](const std::string&) {
    return testing::RawServer::Reply{.bytes = "HTTP/1.1 " + std::to_string(answer) +
                                              (answer == 200 ? " OK" : " Oops") +
                                              "\r\nContent-Length: 0\r\n\r\n"};
  });
  httpclient::SetDefault(httpclient::New({.url = server.URL(), .token = "token"}));
  // Builds a function that performs one poll. The outer lambda copies its arguments because it
  // runs long after this call has returned; the inner ones can refer to those copies, since the
  // LoopDeps lasts only for the PollOnce call. Each row runs three times, so getTask returns a
  // copy and leaves the original for the next run.
  const auto poll = [](Result<std::optional<task::Task>> polled, std::string reportError = "") {
    return [polled, reportError] {
      PollOnce(LoopDeps{
          .getTask = [&] { return polled; },
          .reportTask = [](int64_t, const task::TaskResponse&) { return Sent{}; },
          .sleep = [](Clock::duration) {},
          .handlers = {.csr = [&](const task::Task&, store::Operation&) { return WithError(reportError); },
                       .installs = [&](const task::Task&,
                                       store::Operation&) { return WithError(reportError); }},
      });
    };
  };
  struct Case {
    const char* what;
    std::function<void()> run;
    std::string off, journal, atWarning;
  };
  // The prefix goes on each physical line and not on each message. An error ending in a break
  // gives two lines, the second one empty, and that one still gets its own "<3>".
  const Case cases[] = {
      {"a failed poll", poll(Fail(Error("API error: 500 Oops"))), "Error finding task: API error: 500 Oops\n",
       "<3>Error finding task: API error: 500 Oops\n", "Error finding task: API error: 500 Oops\n"},
      {"an empty poll", poll(std::optional<task::Task>{}), "No tasks available (20s)\n",
       "<6>No tasks available (20s)\n", ""},
      {"a task that failed", poll(std::optional<task::Task>{task::Task{6, 1, "CSR_UPDATE", "", 0}}, "e"),
       "*** TASK 6, TYPE: CSR_UPDATE\nError updating CSR:  e\n",
       "<6>*** TASK 6, TYPE: CSR_UPDATE\n<3>Error updating CSR:  e\n", "Error updating CSR:  e\n"},
      {"a failed installation whose error ends in a line break",
       poll(std::optional<task::Task>{task::Task{7, 1, "CERT_INSTALL", "", 0}}, "u | API error: 500\n"),
       "*** TASK 7, TYPE: CERT_INSTALL\nInstallation error:  u | API error: 500\n\n",
       "<6>*** TASK 7, TYPE: CERT_INSTALL\n<3>Installation error:  u | API error: 500\n<3>\n",
       "Installation error:  u | API error: 500\n\n"},
      {"a failed heartbeat", [&] {
         // Set inside the run, so that the row does not depend on what an earlier row or run left
         // there.
         answer = 500;
         BeatOnce();
       }, "Error sending heartbeat: API error: 500 Oops\n",
       "<3>Error sending heartbeat: API error: 500 Oops\n", "Error sending heartbeat: API error: 500 Oops\n"},
      {"a heartbeat sent", [&] {
         // The sign at the front is printed as it is, unescaped, and the space before the line
         // break belongs to the text.
         answer = 200;
         BeatOnce();
       }, "\xE2\x9D\xA4\xEF\xB8\x8F Heartbeat sent successfully \n",
       "<6>\xE2\x9D\xA4\xEF\xB8\x8F Heartbeat sent successfully \n", ""},
  };
  // Each setting has a scope of its own, so that its guard is gone before the next run starts. The
  // warning run is off the journal, which is why its lines carry no prefix.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      CaptureStdout out;
      c.run();
      EXPECT_EQ(out.Take(), c.off) << "off the journal";
    }
    {
      CaptureStdout out;
      testing::AsJournal journal(1);
      c.run();
      EXPECT_EQ(out.Take(), c.journal) << "on the journal";
    }
    {
      CaptureStdout out;
      testing::LeastShown least(Level::Warning);
      c.run();
      EXPECT_EQ(out.Take(), c.atWarning) << "at warning";
    }
  }
}

// A fake clock on which beats take as long as the test says.
struct FakeTime {
  // Starts at the clock's epoch, so subtracting the epoch gives the offset from the start of the
  // test.
  Clock::time_point now{};
  std::vector<Clock::duration> beatsAt;  // offsets from the start
  // Each beat takes one length from the front; once the list is empty, beats take no time.
  std::deque<Clock::duration> beatLengths;

  // The lambdas point back to this object, so it must stay in place while Tick runs. Sleeping sets
  // the clock to the time asked for, but the maximum keeps it from going back when a long beat has
  // already passed that time.
  TickerDeps Deps() {
    return TickerDeps{
        .now = [this] { return now; },
        .sleepUntil = [this](Clock::time_point t) { now = std::max(now, t); },
        .beat =
            [this] {
              // Noted before the beat's length is added, so the list holds the beats' starts and
              // not their ends.
              beatsAt.push_back(now - Clock::time_point{});
              if (!beatLengths.empty()) {
                now += beatLengths.front();
                beatLengths.pop_front();
              }
            },
        .period = 30s,
    };
  }
};

TEST(HeartbeatTickerTest, FixedGridFromTheStart) {
  FakeTime t;
  // The beats take time but must not shift the grid: the first runs from 30 s to 31 s, and the
  // next is due at 60 s, not 61 s. The second argument of Tick is the number of beats after which
  // it returns.
  t.beatLengths = {1s, 1s, 1s};
  Tick(t.Deps(), 3);
  EXPECT_EQ(t.beatsAt, (std::vector<Clock::duration>{30s, 60s, 90s}))
      << "first beat after one period, none at once";
}

TEST(HeartbeatTickerTest, TicksMissedDuringALongBeatAreTakenOnceThenDropped) {
  FakeTime t;
  // The first beat runs from 30 s to 125 s: the ticks at 60, 90 and 120 s fall due
  // meanwhile; one is taken at once, the others are dropped, and the grid holds.
  t.beatLengths = {95s, 1s, 1s, 1s};
  Tick(t.Deps(), 4);
  // The tick that was kept is taken at 125 s and its beat ends at 126 s. The next one is due at
  // the grid point 150 s, not one period later at 155 s.
  EXPECT_EQ(t.beatsAt, (std::vector<Clock::duration>{30s, 125s, 150s, 180s}));
}

// The first beat ends at 60 s, just as the next tick falls due. That tick counts as due, not
// missed: it is taken once, without being skipped to 90 s or run twice at 60 s.
TEST(HeartbeatTickerTest, BeatEndingExactlyOnAGridPoint) {
  FakeTime t;
  t.beatLengths = {30s, 0s, 0s};
  Tick(t.Deps(), 3);
  EXPECT_EQ(t.beatsAt, (std::vector<Clock::duration>{30s, 60s, 90s}));
}

}  // namespace
}  // namespace quendril::manager

/*
 * Checks the text form of the metrics and the recorder that gathers the agent's counts and writes
 * them out. The Text tests compare whole outputs, escaping included. The recorder tests use a
 * Scene, which supplies clocks moved by hand and keeps each written text in memory: an event such
 * as Polled updates the counts and writes only if the interval since the last write has passed, so
 * a test moves the clock, sends an event and then looks at the writes. The last test uses real
 * threads to check that Close and a write do not overlap.
 */
#include "app/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <thread>

namespace quendril::metrics {
namespace {

using namespace std::chrono_literals;

TEST(TextTest, HelpTypeAndEscapedLabels) {
  // A family without samples leaves no trace, not even its help line. A sample without labels is
  // written without braces, and a large value such as 1797142000 keeps all its digits instead of
  // going to an exponent. The byte that is not valid UTF-8 is replaced by the replacement
  // character, so the output stays valid.
  const std::vector<Family> families = {
      {"quendril_x",
       "What x is.",
       "gauge",
       {{{{"id", "1"}, {"common_name", "a\\b \"q\"\nz"}}, 1.5},
        {{{"id", "2"}, {"common_name", "bad\xFFutf8"}}, 0}}},
      {"quendril_empty", "Not shown.", "gauge", {}},
      {"quendril_n_total", "Counted.", "counter", {{{}, 1797142000}}},
  };
  EXPECT_EQ(Text(families),
            "# HELP quendril_x What x is.\n"
            "# TYPE quendril_x gauge\n"
            "quendril_x{id=\"1\",common_name=\"a\\\\b \\\"q\\\"\\nz\"} 1.5\n"
            "quendril_x{id=\"2\",common_name=\"bad\xEF\xBF\xBDutf8\"} 0\n"
            "# HELP quendril_n_total Counted.\n"
            "# TYPE quendril_n_total counter\n"
            "quendril_n_total 1797142000\n");
}

// Control and bidi characters (a common name from the server) reach neither
// a terminal nor a scraper raw: written as Escaped writes them, their
// backslash escaped as the format asks, in label values and help alike.
TEST(TextTest, ControlAndBidiCharactersAreEscaped) {
  struct Case {
    std::string in, label, help;
  };
  // The expected texts are raw strings, so two backslashes there are two in the output. A tab
  // becomes a backslash and a t, and that backslash is then doubled; a line break has an escape in
  // the format itself and keeps a single one. Label and help differ only for the quotation mark,
  // escaped in labels alone. The second input is split in two because its hex escape would
  // otherwise swallow the digits 31.
  const Case cases[] = {
      {"\x1b]0;x\x07\x1b[2J", R"(\\x1b]0;x\\a\\x1b[2J)", R"(\\x1b]0;x\\a\\x1b[2J)"},
      {"\xc2\x9b"
       "31m\x7f",
       R"(\\u009b31m\\x7f)", R"(\\u009b31m\\x7f)"},
      {"a\u202eb\u2066c", R"(a\\u202eb\\u2066c)", R"(a\\u202eb\\u2066c)"},
      {"t\tr\rn\n", R"(t\\tr\\rn\n)", R"(t\\tr\\rn\n)"},
      {"q\"b\\ caf\xC3\xA9",
       R"(q\"b\\ caf)"
       "\xC3\xA9",
       R"(q"b\\ caf)"
       "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The same input serves as help and as label value, so one output checks both rules.
    EXPECT_EQ(Text({{"quendril_x", c.in, "gauge", {{{{"common_name", c.in}}, 1}}}}),
              "# HELP quendril_x " + c.help + "\n# TYPE quendril_x gauge\nquendril_x{common_name=\"" +
                  c.label + "\"} 1\n");
  }
}

// The recorder with clocks the test moves and a file kept in memory.
struct Scene {
  // The source of the timestamps in the output: with this start, an event 8 s in is written as
  // 1800000008.
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::from_time_t(1'800'000'000);
  std::chrono::steady_clock::time_point mono{};
  std::vector<std::string> writes;
  // While set, each write fails with this error and leaves nothing in the list of writes.
  std::optional<Error> failWith;
  std::vector<std::string> told;
  std::function<void()> blockWrite;  // runs inside a write
  // Must stay the last member. The lambdas read the members above, and the start time is taken
  // when the recorder is built, so the clocks need their values by then.
  Recorder recorder{Recorder::Deps{
      .now = [this] { return wall; },
      .monotonic = [this] { return mono; },
      .host =
          [] {
            return std::vector<Family>{{"quendril_host", "Host.", "gauge", {{{}, 7}}}};
          },
      .write = [this](const std::string& text) -> Result<void> {
        if (failWith) return Fail(*failWith);
        if (blockWrite) blockWrite();
        writes.push_back(text);
        return {};
      },
      .failed = [this](const Error& e) { told.push_back(e.Message()); },
      .taskTypes = {"CSR_UPDATE", "CERT_INSTALL"},
  }};
  // Moves both clocks together, as real time would, so that timestamps and intervals agree.
  void Pass(std::chrono::seconds d) {
    wall += d;
    mono += d;
  }
};

// Matches a whole line, so a value of 1 is not found in a line ending in 10. The first line of a
// text has no break before it and is not found.
bool Has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(RecorderTest, WritesAtMostOnceInTheIntervalAndCarriesWhatCameBetween) {
  Scene s;
  // Separates the start from the first event, so that the start time expected below cannot be the
  // time of the write.
  s.Pass(5s);
  s.recorder.Polled(false);  // the first event writes at once
  // An ASSERT, since the checks that follow index the list.
  ASSERT_EQ(s.writes.size(), 1u);
  EXPECT_TRUE(s.writes[0].starts_with("# HELP quendril_host Host.\n")) << s.writes[0];
  EXPECT_TRUE(Has(s.writes[0], "quendril_agent_start_time_seconds 1800000000")) << s.writes[0];
  EXPECT_TRUE(Has(s.writes[0], "quendril_agent_exchange_errors_total{endpoint=\"get-task\"} 1"));
  // The task types named count from zero before any task, for each status.
  for (const char* type : {"CSR_UPDATE", "CERT_INSTALL"}) {
    for (const char* status : {"completed", "failed"}) {
      EXPECT_TRUE(Has(s.writes[0], std::string("quendril_agent_tasks_total{type=\"") + type + "\",status=\"" +
                                       status + "\"} 0"))
          << type << " " << status << "\n"
          << s.writes[0];
    }
  }

  s.Pass(3s);
  s.recorder.Polled(true);
  s.recorder.TaskDone("CERT_INSTALL", "failed");
  s.recorder.Reported(false);
  s.recorder.ExchangeFailed(task::Endpoint::Download);
  EXPECT_EQ(s.writes.size(), 1u) << "written again within the interval";

  s.Pass(7s);  // 10 s after the first write: the next event writes all of it
  s.recorder.HeartbeatSent(true);
  ASSERT_EQ(s.writes.size(), 2u);
  const std::string& t = s.writes[1];
  // The poll came 5 + 3 = 8 s after the start and the heartbeat 15 s after it: each timestamp is
  // that of its event, not of the write that carried it. The heartbeat's error count is there at 0
  // although none has failed.
  for (const char* line : {"quendril_agent_last_poll_success_timestamp_seconds 1800000008",
                           "quendril_agent_last_heartbeat_success_timestamp_seconds 1800000015",
                           "quendril_agent_tasks_total{type=\"CERT_INSTALL\",status=\"failed\"} 1",
                           "quendril_agent_tasks_total{type=\"CERT_INSTALL\",status=\"completed\"} 0",
                           "quendril_agent_exchange_errors_total{endpoint=\"report\"} 1",
                           "quendril_agent_exchange_errors_total{endpoint=\"download\"} 1",
                           "quendril_agent_exchange_errors_total{endpoint=\"heartbeat\"} 0"}) {
    EXPECT_TRUE(Has(t, line)) << line << "\n" << t;
  }

  // A failing write is told once while it fails the same way, and again after a success.
  s.failWith = Error("open /m/x.prom: permission denied");
  // Steps of 10 s put each event past the interval, so that holding back a write for being too
  // early does not explain the single message.
  for (int i = 0; i < 3; ++i) {
    s.Pass(10s);
    s.recorder.Polled(true);
  }
  EXPECT_EQ(s.told, std::vector<std::string>{"open /m/x.prom: permission denied"});
  s.failWith.reset();
  s.Pass(10s);
  s.recorder.Polled(true);
  // Two writes from before the failures and one after them; the failed ones added nothing.
  EXPECT_EQ(s.writes.size(), 3u);
}

// Closing waits for the write in progress, and no event writes after it.
TEST(RecorderTest, CloseWaitsForTheWriteInProgressAndRefusesLaterOnes) {
  Scene s;
  // One promise tells the test that the writer is inside the write, the other lets it go on.
  std::promise<void> entered, release;
  std::atomic<bool> finished = false;
  auto gate = release.get_future().share();
  // Good for one write only, because setting the promise a second time would throw. The flag is
  // set as the last step, so seeing it true means the wait was over.
  s.blockWrite = [&] {
    entered.set_value();
    gate.wait();
    finished = true;
  };
  std::thread writer([&] { s.recorder.Polled(true); });
  // Close must be called while the write is under way, so the closing thread is started only after
  // this.
  entered.get_future().wait();
  bool finishedWhenClosed = false;
  // Holds back the release until the closing thread is running and about to call Close.
  std::latch closing(1);
  std::thread closer([&] {
    closing.count_down();
    s.recorder.Close();
    // A plain bool is enough for the result, as the test reads it only after joining this thread.
    finishedWhenClosed = finished;
  });
  closing.wait();
  release.set_value();
  writer.join();
  closer.join();
  EXPECT_TRUE(finishedWhenClosed) << "Close returned while a write was in progress";

  s.blockWrite = nullptr;
  // Far past the interval, so only Close can explain that these events write nothing. The one
  // write counted below is the one that Close waited for.
  s.Pass(60s);
  s.recorder.HeartbeatSent(true);
  s.recorder.Polled(true);
  EXPECT_EQ(s.writes.size(), 1u) << "written after Close";
}

}  // namespace
}  // namespace quendril::metrics

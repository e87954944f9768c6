// Where the running agent's lines go and which of them: the journal's
// priorities when its output is the journal's stream, LOG_LEVEL, and the
// one-line status for a monitoring system.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/support/e2e.hpp"

namespace quendril::testing {
namespace {

const std::string kFailedPoll = "Error finding task: API error: 500 Internal Server Error\n";

// An agent of its own server, whose first poll fails.
struct Scene {
  DevServer server;
  Agent agent;

  explicit Scene(const std::string& moreEnv = "") {
    server.AddFault({.path = "/get-task", .status = 500});
    agent.WriteEnv("API_URL=" + server.BaseUrl() + "\nAPI_TOKEN=agent-token\n" + moreEnv);
    agent.WriteCertificatesYaml("");
  }

  // JOURNAL_STREAM naming `file`, made first if need be, as the service
  // manager names the stream it hands a service.
  static std::string StreamOf(const std::filesystem::path& file) {
    if (!std::filesystem::exists(file)) WriteFile(file, "");
    return StreamId(file);
  }
};

// With standard output on the journal, the failed poll reaches it at priority
// 3 and the other lines at 6; standard error, not the journal's, is left as it
// is. With JOURNAL_STREAM naming another file, or unset, the bytes are those
// of every other run.
TEST(AgentJournalTest, PrioritiesOnTheJournalAlone) {
  TempDir elsewhere;
  Scene journal, other, unset;
  journal.agent.Start({{"JOURNAL_STREAM", Scene::StreamOf(journal.agent.StdoutFile())}});
  other.agent.Start({{"JOURNAL_STREAM", Scene::StreamOf(elsewhere / "journal")}});
  unset.agent.Start({{"JOURNAL_STREAM", std::nullopt}});
  // The second poll comes after the pause that follows a failed one.
  ASSERT_TRUE(journal.agent.WaitForOutput("<6>No tasks available (20s)\n", 30s)) << journal.agent.Stdout();
  ASSERT_TRUE(other.agent.WaitForOutput("No tasks available (20s)\n", 30s)) << other.agent.Stdout();
  ASSERT_TRUE(unset.agent.WaitForOutput("No tasks available (20s)\n", 30s)) << unset.agent.Stdout();
  for (Scene* s : {&journal, &other, &unset}) {
    s->agent.Signal(SIGTERM);
    EXPECT_EQ(s->agent.Wait(10s), 0);
    EXPECT_EQ(s->agent.Stderr(), "");
  }
  EXPECT_EQ(journal.agent.Stdout(),
            "<6>🚀 Quendril Agent started\n"
            "<3>" +
                kFailedPoll +
                "<6>No tasks available (20s)\n"
                "<6>🛑 Quendril Agent stopped\n");
  const std::string plain = "🚀 Quendril Agent started\n" + kFailedPoll +
                            "No tasks available (20s)\n"
                            "🛑 Quendril Agent stopped\n";
  EXPECT_EQ(other.agent.Stdout(), plain);
  EXPECT_EQ(unset.agent.Stdout(), plain);
}

// LOG_LEVEL=warning from .env: a minute idle writes nothing, neither the empty
// polls' lines nor the heartbeat's, while the failed poll is written. Each
// loop writes its line before its next request, so two heartbeats and three
// polls seen by the server mean that the first of each has had its say.
TEST(AgentLogLevelTest, WarningIsQuietWhileIdleAndSaysFailures) {
  Scene s("LOG_LEVEL=warning\n");
  s.agent.Start();
  ASSERT_TRUE(s.agent.WaitForOutput(kFailedPoll, 30s)) << s.agent.Stdout() << s.agent.Stderr();
  ASSERT_TRUE(s.server.WaitForRequests("/heartbeat", 2, 120s));
  ASSERT_GE(s.server.Requests("/get-task").size(), 3u);
  s.agent.Signal(SIGTERM);
  EXPECT_EQ(s.agent.Wait(10s), 0);
  EXPECT_EQ(s.agent.Stdout(), kFailedPoll);
  EXPECT_EQ(s.agent.Stderr(), "");
}

// A value that names no level is said once, as a warning (priority 4 on the
// journal, here standard error alone), and every line is written.
TEST(AgentLogLevelTest, UnknownValueIsSaidAndEverythingWritten) {
  Scene s("LOG_LEVEL=verbose\n");
  s.agent.Start({{"JOURNAL_STREAM", Scene::StreamOf(s.agent.StderrFile())}});
  ASSERT_TRUE(s.agent.WaitForOutput("No tasks available (20s)\n", 30s)) << s.agent.Stdout();
  s.agent.Signal(SIGTERM);
  EXPECT_EQ(s.agent.Wait(10s), 0);
  EXPECT_EQ(
      s.agent.Stderr(),
      "<4>\xE2\x9A\xA0\xEF\xB8\x8F LOG_LEVEL \"verbose\" is not error, warning or info; logging at info\n");
  EXPECT_EQ(s.agent.Stdout(), "🚀 Quendril Agent started\n" + kFailedPoll +
                                  "No tasks available (20s)\n"
                                  "🛑 Quendril Agent stopped\n");
}

// check tells a LOG_LEVEL that names no level as a problem, a good one as ok,
// and with --verbose where it came from.
TEST(AgentLogLevelTest, CheckJudgesTheValue) {
  struct Case {
    std::string env;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {"LOG_LEVEL=loud\n", 1,
       "problem LOG_LEVEL: \"loud\" is not error, warning or info; the agent would log at info\n"},
      {"LOG_LEVEL=error\n", 0, "ok      LOG_LEVEL: error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    DevServer server;
    Agent agent;
    agent.WriteEnv("API_URL=" + server.BaseUrl() + "\nAPI_TOKEN=agent-token\n" + c.env);
    agent.WriteCertificatesYaml("");
    agent.Start({}, {"check", "--verbose"});
    ASSERT_EQ(agent.Wait(60s), c.status) << agent.Stdout();
    const std::string out = agent.Stdout();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_NE(out.find("source  LOG_LEVEL: from " + (agent.BaseDir() / "config/.env").string() + " line 3\n"),
              std::string::npos)
        << out;
  }
}

// status --nagios through the executable: its line and the plugin's status.
TEST(AgentStatusTest, NagiosLineAndStatus) {
  Agent agent;
  agent.WriteCertificatesYaml("");
  agent.Start({}, {"status", "--nagios"});
  ASSERT_EQ(agent.Wait(60s), 0);
  EXPECT_EQ(agent.Stdout(), "QUENDRIL OK - no certificates stored\n");
  Agent broken;
  WriteFile(broken.BaseDir() / "data/certificates", "");
  broken.WriteCertificatesYaml("");
  broken.Start({}, {"status", "--nagios", "--warn-days", "21"});
  ASSERT_EQ(broken.Wait(60s), 3);
  EXPECT_EQ(broken.Stdout(), "QUENDRIL UNKNOWN - read " + (broken.BaseDir() / "data/certificates").string() +
                                 ": not a directory\n");
  EXPECT_EQ(broken.Stderr(), "");
}

}  // namespace
}  // namespace quendril::testing

// The agent binary's start-up, task loop and heartbeat against the development
// management server, as an operator would run it.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "tests/support/e2e.hpp"

namespace quendril::testing {
namespace {

// Gives the text of a .env file that points the agent at `server`. The default token is the one
// the server accepts; any other text serves for the refused agent below.
std::string Env(const DevServer& server, const std::string& token = "agent-token") {
  return "API_URL=" + server.BaseUrl() + "\nAPI_TOKEN=" + token + "\n";
}

// Extra environment for Agent::Start. SSL_CERT_FILE lets the agent verify a server whose
// certificate comes from a private CA; without a trust file the map is empty and nothing is
// overridden.
std::map<std::string, std::optional<std::string>> Trust(const DevServer& server) {
  if (server.TrustFile().empty()) return {};
  return {{"SSL_CERT_FILE", server.TrustFile()}};
}

// The report's body exactly as it came over the wire.
std::string ReportBody(DevServer& server, int64_t taskId) {
  auto reports = server.Requests("/task/" + std::to_string(taskId) + "/report");
  // Looks at the first report only. The placeholder makes a missing report fail as a readable
  // mismatch instead of indexing an empty list.
  return reports.empty() ? "<no report>" : std::string(reports[0]["body"]);
}

// The parameter is the server's tls option: false runs the test over HTTP, true over HTTPS.
class AgentLoopTest : public ::testing::TestWithParam<bool> {};

// Over HTTP and over HTTPS with a private CA: a task of an unknown type is
// reported as failed with the exact body, an empty queue prints its line, and a
// failed poll prints the server's status.
TEST_P(AgentLoopTest, PollsReportsAndPauses) {
  DevServer server(DevServerOptions{.tls = GetParam()});
  // Set before the agent starts, so that its first poll meets the 500 and the task below stays
  // queued for the second.
  server.AddFault({.path = "/get-task", .status = 500});
  int64_t id = server.AddTask(7, "RENEW_EVERYTHING");

  Agent agent;
  agent.WriteEnv(Env(server));
  agent.WriteCertificatesYaml("");
  agent.Start(Trust(server));
  ASSERT_TRUE(agent.WaitForOutput("Error finding task: API error: 500 Internal Server Error\n", 10s))
      << agent.Stdout() << agent.Stderr();
  // The next poll comes after the 10-second pause and takes the task.
  ASSERT_TRUE(server.WaitForRequests("/task/[0-9]+/report", 1, 20s)) << agent.Stdout();
  // Waiting for this line before the signal guarantees that it is in the complete output compared
  // below.
  ASSERT_TRUE(agent.WaitForOutput("No tasks available (20s)\n", 5s)) << agent.Stdout();
  EXPECT_EQ(ReportBody(server, id),
            R"({"status":"failed","report":{"error":"unsupported task type: RENEW_EVERYTHING"}})");

  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(5s), 0);
  // The whole output is compared, so an extra or repeated line fails too; the signal therefore has
  // to arrive before another empty poll prints its line.
  EXPECT_EQ(agent.Stdout(),
            "🚀 Quendril Agent started\n"
            "Error finding task: API error: 500 Internal Server Error\n"
            "*** TASK " +
                std::to_string(id) +
                ", TYPE: RENEW_EVERYTHING\n"
                "No tasks available (20s)\n"
                "🛑 Quendril Agent stopped\n");
  auto polls = server.Requests("/get-task");
  // At least three polls: the one answered with 500, the one that took the task and the one that
  // found the queue empty. The assertion also guards polls[0].
  ASSERT_GE(polls.size(), 3u);
  const auto& headers = polls[0]["headers"];
  // Header names are case-insensitive in HTTP, hence the icase match. `name` is used as a regular
  // expression that must match the whole header name.
  auto header = [&](const std::string& name) -> std::string {
    for (const auto& h : headers) {
      if (std::regex_match(std::string(h[0]), std::regex(name, std::regex::icase))) return h[1];
    }
    return "<absent>";
  };
  EXPECT_EQ(header("x-qd-agent-token"), "agent-token");
  EXPECT_EQ(header("accept"), "application/json");
  EXPECT_EQ(header("content-type"), "application/json");
  EXPECT_EQ(agent.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, AgentLoopTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

TEST(AgentTest, HeartbeatEveryThirtySecondsAndWrongTokenRefused) {
  DevServer server;
  Agent good, bad;
  good.WriteEnv(Env(server));
  good.WriteCertificatesYaml("");
  bad.WriteEnv(Env(server, "wrong"));
  bad.WriteCertificatesYaml("");
  const auto started = std::chrono::steady_clock::now();
  good.Start();
  bad.Start();
  // The refusal does not end the agent: it runs on and has its heartbeat refused as well.
  ASSERT_TRUE(bad.WaitForOutput("Error finding task: API error: 401 Unauthorized\n", 10s)) << bad.Stdout();
  // Both agents' requests count, the refused one included. At a 30-second interval the two are due
  // at about 30 seconds, within the 40 allowed.
  ASSERT_TRUE(server.WaitForRequests("/heartbeat", 2, 40s));
  const auto firstBeat = std::chrono::steady_clock::now() - started;
  EXPECT_GE(firstBeat, 29s) << "no heartbeat at start";
  ASSERT_TRUE(good.WaitForOutput("❤️ Heartbeat sent successfully \n", 5s)) << good.Stdout();
  ASSERT_TRUE(bad.WaitForOutput("Error sending heartbeat: API error: 401 Unauthorized\n", 5s))
      << bad.Stdout();
  for (const auto& beat : server.Requests("/heartbeat")) {
    EXPECT_EQ(beat["method"], "POST");
    EXPECT_EQ(beat["body"], std::string(R"({"version":")") + QUENDRIL_VERSION + R"("})");
  }
  // One agent gets SIGINT and the other SIGTERM, so that both signals are shown to end it with
  // status 0.
  good.Signal(SIGINT);
  bad.Signal(SIGTERM);
  EXPECT_EQ(good.Wait(5s), 0);
  EXPECT_EQ(bad.Wait(5s), 0);
}

TEST(AgentTest, StartUpFailures) {
  struct Case {
    // nullopt leaves the file out, while an empty string writes an empty file.
    std::optional<std::string> env, yaml;
    int status;
    std::string stderrPattern;
  };
  const Case cases[] = {
      {std::nullopt, "", 1, R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Error loading \.env file\n$)"},
      {"NOT AN ASSIGNMENT\n", "", 1, R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Error loading \.env file\n$)"},
      {"API_URL=http://127.0.0.1:1\n", std::nullopt, 2,
       R"(^open /.*/config/certificates\.yaml: no such file or directory\n$)"},
      {"API_URL=http://127.0.0.1:1\n", "certificates:\n  - id: x\n", 2,
       "^yaml: line 2: cannot unmarshal !!scalar `x` into int64\n$"},
      {"API_URL=http://127.0.0.1:1\n", "certificates: [\n", 2, "^yaml: line .*\n$"},
      {"API_URL=http://127.0.0.1:1\n", "certificates:\n  - id: 4\n    key_type: rsa-1024\n", 2,
       R"(^yaml: line 3: unknown key_type "rsa-1024" \(known: rsa-2048, rsa-3072, rsa-4096, ec-p256, ec-p384\)\n$)"},
  };
  for (const auto& c : cases) {
    Agent agent;
    if (c.env) agent.WriteEnv(*c.env);
    if (c.yaml) agent.WriteCertificatesYaml(*c.yaml);
    agent.Start();
    EXPECT_EQ(agent.Wait(10s), c.status) << agent.Stderr();
    // regex_match must cover all of standard error, so a second line fails the case. Patterns are
    // needed because the time and the temporary directory vary.
    EXPECT_TRUE(std::regex_match(agent.Stderr(), std::regex(c.stderrPattern))) << agent.Stderr();
    EXPECT_EQ(agent.Stdout(), "") << "no start line";
  }
}

// No .env or certificates.yaml is written here, yet the status is 2 and not the 1 of a missing
// .env: the word is refused before the configuration is loaded. An empty argument counts as a
// word, and only the first word is named.
TEST(AgentTest, CommandWords) {
  struct Case {
    std::vector<std::string> args;
    std::string stderrText;
  };
  const Case cases[] = {
      {{"Install"}, "⚠️ Unsupported command: Install\n"},
      {{"STOP"}, "⚠️ Unsupported command: STOP\n"},
      {{""}, "⚠️ Unsupported command: \n"},
      {{"restart", "now"}, "⚠️ Unsupported command: restart\n"},
  };
  for (const auto& c : cases) {
    Agent agent;
    agent.Start({}, c.args);
    EXPECT_EQ(agent.Wait(10s), 2);
    EXPECT_EQ(agent.Stderr(), c.stderrText);
    EXPECT_EQ(agent.Stdout(), "");
  }
}

TEST(AgentTest, StartedThroughASymbolicLinkUsesTheRealDirectory) {
  DevServer server;
  // Never started: it only provides the directory that holds the program and its config/.
  Agent installed;
  installed.WriteEnv(Env(server));
  installed.WriteCertificatesYaml("");
  TempDir elsewhere;
  std::filesystem::create_symlink(installed.BaseDir() / "quendril-agent", elsewhere / "qa");
  // Run the link directly: the agent must find config/ beside the real file.
  Agent agent(elsewhere / "qa", Agent::InPlace{});
  // Set but empty, which still overrides the server's URL in .env. Reaching the poll error also
  // shows that .env was found, since without it the agent would exit with status 1.
  agent.Start({{"API_URL", ""}});
  EXPECT_TRUE(
      agent.WaitForOutput("Error finding task: Get \"/get-task\": unsupported protocol scheme \"\"", 60s))
      << "the environment's empty API_URL wins over the file's\n"
      << agent.Stdout() << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0) << agent.Stderr();
  // Only the presence of the start and stop lines is checked, as the number of failed polls
  // between them depends on timing.
  EXPECT_NE(agent.Stdout().find("🚀 Quendril Agent started"), std::string::npos) << agent.Stdout();
  EXPECT_NE(agent.Stdout().find("🛑 Quendril Agent stopped"), std::string::npos) << agent.Stdout();
}

}  // namespace
}  // namespace quendril::testing

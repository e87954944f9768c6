// The running agent reading certificates.yaml again on SIGHUP: validated
// first, a broken file leaves the targets it had; and what is wrong with a
// target at start or at a reload said at error priority, the others served.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/support/e2e.hpp"

namespace quendril::testing {
namespace {

namespace fs = std::filesystem;

// A bundle target of certificate 5 writing `file`.
std::string Bundle(const std::string& id, const fs::path& file) {
  return "      - id: " + id + "\n        type: bundle\n        config:\n          path: " + file.string() +
         "\n          reload: \"true\"\n";
}

struct Scene {
  DevServer server;
  Agent agent;
  TempDir targets;

  Scene() {
    const PemPair pair = SelfSignedPem("shop.example");
    server.PutCertificate(
        {{"id", 5},
         {"common_name", "shop.example"},
         {"files", {{"cert", pair.cert}, {"chain", ""}, {"fullchain", pair.cert}, {"privkey", pair.key}}}});
    agent.WriteEnv("API_URL=" + server.BaseUrl() + "\nAPI_TOKEN=agent-token\n");
  }

  std::string Yaml() const { return (agent.BaseDir() / "config/certificates.yaml").string(); }

  // Queues an installation of certificate 5 and waits for its report.
  void Install() {
    const size_t before = server.Requests("/task/[0-9]+/report").size();
    server.AddTask(5, "CERT_INSTALL");
    ASSERT_TRUE(server.WaitForRequests("/task/[0-9]+/report", before + 1, 60s)) << agent.Stdout();
  }
};

TEST(AgentReloadTest, HangupReadsTheTargetsAgainAndABrokenFileKeepsThem) {
  Scene s;
  // Certificate 6's target has a typo: it is said at start, and 5 is served all the same.
  s.agent.WriteCertificatesYaml("certificates:\n  - id: 5\n    installations:\n" +
                                Bundle("a", s.targets / "a.pem") +
                                "  - id: 6\n    installations:\n      - id: typo\n        type: bundle\n"
                                "        config:\n          path: " +
                                (s.targets / "t.pem").string() + "\n          relaod: \"true\"\n");
  if (!fs::exists(s.agent.StdoutFile())) WriteFile(s.agent.StdoutFile(), "");
  s.server.AddTask(5, "CERT_INSTALL");
  s.agent.Start({{"JOURNAL_STREAM", StreamId(s.agent.StdoutFile())}});
  const std::string typo = s.Yaml() + ":11: certificate 6, target typo (bundle): ";
  ASSERT_TRUE(s.agent.WaitForOutput("<3>" + typo + "missing reload\n", 10s)) << s.agent.Stdout();
  EXPECT_NE(s.agent.Stdout().find("<3>" + typo + "unknown key \"relaod\" in config\n"), std::string::npos);
  ASSERT_TRUE(s.server.WaitForRequests("/task/[0-9]+/report", 1, 30s)) << s.agent.Stdout();
  EXPECT_TRUE(fs::exists(s.targets / "a.pem"));
  // The reloads below are taken during the pause after an empty poll, not at its end.
  ASSERT_TRUE(s.agent.WaitForOutput("No tasks available (20s)\n", 20s)) << s.agent.Stdout();

  // A file that does not decode: said, naming its line; the agent goes on with target a.
  s.agent.WriteCertificatesYaml("certificates:\n  - id: 5\n    id: 6\n");
  s.agent.Signal(SIGHUP);
  ASSERT_TRUE(s.agent.WaitForOutput("<3>" + s.Yaml() +
                                        ": yaml: line 3: mapping key \"id\" already defined at line 2; not "
                                        "reloaded: the agent goes on with the installation targets it had\n",
                                    10s))
      << s.agent.Stdout();
  // A problem of the file's own, not one target's: the same.
  s.agent.WriteCertificatesYaml("certificate:\n  - id: 5\n");
  s.agent.Signal(SIGHUP);
  ASSERT_TRUE(s.agent.WaitForOutput("<3>" + s.Yaml() + ":1: unknown key \"certificate\"; not reloaded", 10s))
      << s.agent.Stdout();
  fs::remove(s.targets / "a.pem");
  ASSERT_NO_FATAL_FAILURE(s.Install());
  EXPECT_TRUE(fs::exists(s.targets / "a.pem")) << "the targets read at start are still in use";
  EXPECT_EQ(s.agent.Wait(0ms), std::nullopt) << "SIGHUP ended the agent";

  // A sound file takes their place: target b from the next task on.
  s.agent.WriteCertificatesYaml("certificates:\n  - id: 5\n    installations:\n" +
                                Bundle("b", s.targets / "b.pem"));
  s.agent.Signal(SIGHUP);
  ASSERT_TRUE(s.agent.WaitForOutput("<6>" + s.Yaml() + " reloaded: 1 certificate, 1 target\n", 15s))
      << s.agent.Stdout();
  fs::remove(s.targets / "a.pem");
  ASSERT_NO_FATAL_FAILURE(s.Install());
  EXPECT_TRUE(fs::exists(s.targets / "b.pem"));
  EXPECT_FALSE(fs::exists(s.targets / "a.pem"));

  s.agent.Signal(SIGTERM);
  EXPECT_EQ(s.agent.Wait(10s), 0);
  EXPECT_EQ(s.agent.Stderr(), "");
}

}  // namespace
}  // namespace quendril::testing

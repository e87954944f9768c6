// A file left in data/ in the place of one of the agent's own (a FIFO, a link
// to a device, a second name of a file elsewhere) never stops the agent
// without a word, never grows it, and is never acted on: the built agent and
// `restore` refuse it with one line naming it, at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/agent_checks.hpp"
#include "tests/support/e2e.hpp"

namespace quendril::testing {
namespace {

namespace fs = std::filesystem;

// The peak resident memory of a running process, in kB.
size_t PeakKB(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  if (at == std::string::npos) throw std::runtime_error("no VmHWM for process " + std::to_string(pid));
  return std::stoul(status.substr(at + 6));
}

struct Stray {
  const char* what;
  const char* name;  // in data/
  std::function<void(const fs::path& file, const fs::path& shared)> make;
  std::string why;  // after "PATH: "
  // How the agent takes it: "exits" (status 2, the line alone), or runs on,
  // printing `line` (with {f} for the file) and reporting the task as `task`.
  bool exits;
  std::string line;
  std::string task;     // the task's report, "completed" or the error it failed with
  std::string restore;  // the line `restore 9` says, run before the agent; empty: not run
};

const std::string kTail = "; the agent uses only a regular file of its own there";

// One stray file, first before `restore 9`, then before the agent.
void Meet(const Stray& c) {
  DevServer server;
  TempDir www;
  const PemPair pair = SelfSignedPem("stray.example");
  server.PutCertificate(
      {{"id", 9},
       {"common_name", "stray.example"},
       {"files",
        {{"cert", pair.cert}, {"chain", pair.cert}, {"fullchain", pair.cert}, {"privkey", pair.key}}}});
  Agent agent;
  agent.WriteEnv("API_URL=" + server.BaseUrl() + "\nAPI_TOKEN=agent-token\n");
  agent.WriteCertificatesYaml("certificates:\n" + ApacheEntry(9, www.path(), "true"));
  const fs::path file = agent.BaseDir() / "data" / c.name;
  const fs::path shared = agent.BaseDir() / "shared.conf";
  WriteFile(shared, "shared\n", 0644);
  fs::create_directories(file.parent_path());
  c.make(file, shared);
  auto filled = [&](std::string text) {
    for (size_t at; (at = text.find("{f}")) != std::string::npos;) text.replace(at, 3, file.string());
    return text;
  };

  if (!c.restore.empty()) {
    const ProgramResult restore =
        RunProgram({(agent.BaseDir() / "quendril-agent").string(), "restore", "9"}, 60s);
    ASSERT_TRUE(restore.status.has_value()) << "restore did not end within a minute";
    EXPECT_EQ(restore.status, 1) << restore.output;
    EXPECT_NE(restore.output.find(filled(c.restore) + "\n"), std::string::npos) << restore.output;
  }

  const std::string task = std::to_string(server.AddTask(9, "CERT_INSTALL"));
  agent.Start();
  if (c.exits) {
    EXPECT_EQ(agent.Wait(30s), 2) << agent.Stdout() << agent.Stderr();
    EXPECT_EQ(agent.Stdout() + agent.Stderr(), "lock " + file.string() + ": " + c.why + "\n");
    EXPECT_TRUE(server.Requests("/get-task").empty());
  } else {
    ASSERT_TRUE(server.WaitForRequests("/task/" + task + "/report", 1, 60s))
        << agent.Stdout() << agent.Stderr();
    EXPECT_TRUE(agent.WaitForOutput(filled(c.line) + "\n", 10s)) << agent.Stdout();
    const nlohmann::json report =
        nlohmann::json::parse(std::string(server.Requests("/task/" + task + "/report")[0]["body"]));
    if (c.task == "completed") {
      EXPECT_EQ(report["status"], "completed") << report.dump();
    } else {
      EXPECT_EQ(ReportOutcome(report.dump()),
                (nlohmann::json{{"status", "failed"}, {"report", {{"error", filled(c.task)}}}}));
      EXPECT_NE(agent.Stdout().find("Task " + task + " not carried out: " + filled(c.task) + "\n"),
                std::string::npos)
          << agent.Stdout();
    }
    EXPECT_LT(PeakKB(agent.Pid()), 100u * 1024) << "kB at the peak";
  }
  EXPECT_EQ(FileMode(shared), 0644u) << "the file a second name led to was changed";
  EXPECT_EQ(ReadFile(shared), "shared\n");
}

// Each stray file, first before `restore 9`, then before the agent. A FIFO
// with no writer blocked the open of each for ever before either said a
// word, restore's 3-minute bound included; /dev/zero was read to 2 GB; a
// second name of a lock file had the other file's mode made 0600.
TEST(StrayDataFileTest, RefusedAtOnceNamingItByTheAgentAndRestore) {
  auto fifo = [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); };
  auto hardLink = [](const fs::path& f, const fs::path& shared) { fs::create_hard_link(shared, f); };
  const Stray cases[] = {
      {"a FIFO as the agent lock", ".agent.lock", fifo, "a FIFO" + kTail, true, "", "", ""},
      {"a second name as the agent lock", ".agent.lock", hardLink, "it has 2 names (hard links)" + kTail,
       true, "", "", ""},
      {"a FIFO as the operation lock", ".operation.lock", fifo, "a FIFO" + kTail, false,
       "What a stop cut was not looked at: lock {f}: a FIFO" + kTail, "lock {f}: a FIFO" + kTail,
       "restore: lock {f}: a FIFO" + kTail},
      {"a second name as the operation lock", ".operation.lock", hardLink,
       "it has 2 names (hard links)" + kTail, false,
       "What a stop cut was not looked at: lock {f}: it has 2 names (hard links)" + kTail,
       "lock {f}: it has 2 names (hard links)" + kTail,
       "restore: lock {f}: it has 2 names (hard links)" + kTail},
      {"a FIFO as the intent record", ".intent.json", fifo, "a FIFO" + kTail, false,
       "What a stop cut could not be completed: open {f}: a FIFO" + kTail, "completed",
       "What a stop cut could not be completed: open {f}: a FIFO" + kTail},
      {"a link to /dev/zero as the intent record", ".intent.json",
       [](const fs::path& f, const fs::path&) { fs::create_symlink("/dev/zero", f); },
       "too many levels of symbolic links", false,
       "What a stop cut could not be completed: open {f}: too many levels of symbolic links", "completed",
       "What a stop cut could not be completed: open {f}: too many levels of symbolic links"},
  };
  for (const Stray& c : cases) {
    SCOPED_TRACE(c.what);
    Meet(c);
  }
}

}  // namespace
}  // namespace quendril::testing

// The agent never leaves a host worse than it found it: what it writes under
// data/ is durable before it is acknowledged and never written in place, and
// one writer at a time changes the store and the targets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "tests/support/e2e.hpp"
#include "tests/support/script_server.hpp"

namespace quendril::testing {
namespace {

namespace fs = std::filesystem;

// The agent run under strace: every open, flush, rename and send, with the
// path behind each descriptor, written to the trace file in its base directory.
class TracedAgent {
 public:
  TracedAgent() : agent_(wrapper_ / "quendril-agent") {
    copy(AgentUnderTest(), agent_.BaseDir() / "quendril-agent.real");
  }
  static bool Available() { return RunProgram({"strace", "-V"}).status == 0; }
  Agent& agent() { return agent_; }
  std::vector<std::string> Trace() const { return SplitLines(ReadFile(agent_.BaseDir() / "trace")); }

 private:
  static void copy(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  // Written before the agent's base directory exists, then copied into it.
  struct Wrapper {
    Wrapper() {
      WriteScript(dir / "quendril-agent",
                  "here=$(dirname \"$0\")\n"
                  "exec strace -f -y -qq -s 256 -o \"$here/trace\" "
                  "-e trace=open,openat,creat,fsync,fdatasync,rename,renameat,renameat2,sendto,write,writev "
                  "\"$here/quendril-agent.real\" \"$@\"\n");
    }
    fs::path operator/(const std::string& rel) const { return dir / rel; }
    TempDir tmp;
    fs::path dir = tmp.path();
  } wrapper_;
  Agent agent_;
};

// The index of the first line from `from` on that matches; -1 when none does.
long Find(const std::vector<std::string>& lines, const std::regex& re, long from = 0) {
  for (size_t i = static_cast<size_t>(std::max(from, 0L)); i < lines.size(); ++i) {
    if (std::regex_search(lines[i], re)) return static_cast<long>(i);
  }
  return -1;
}

TEST(DurabilityTest, KeyIsOnDiskBeforeTheRequestLeavesAndNothingIsWrittenInPlace) {
  if (!TracedAgent::Available()) GTEST_SKIP() << "strace is not installed";
  DevServer server;
  server.PutCertificate({{"id", 5}, {"common_name", "shop.example"}, {"status", "PENDING"}});
  // The second request rotates the first pair into backup; the install
  // stores what the server issued for it.
  server.AddTask(5, "CSR_UPDATE");
  server.AddTask(5, "CSR_UPDATE");
  server.AddTask(5, "CERT_INSTALL");
  TracedAgent traced;
  Agent& agent = traced.agent();
  agent.WriteEnv("API_URL=" + server.BaseUrl() + "\nAPI_TOKEN=agent-token\n");
  agent.WriteCertificatesYaml("");
  agent.Start();
  ASSERT_TRUE(server.WaitForRequests("/task/[0-9]+/report", 3, 60s)) << agent.Stdout() << agent.Stderr();
  agent.Signal(SIGTERM);
  agent.Wait(10s);
  const std::vector<std::string> trace = traced.Trace();
  ASSERT_FALSE(trace.empty());

  const std::string keys = R"(/data/private/shop\.example_5)";
  const std::string pending = R"(/\.new\.[0-9a-f]{16}\.pending)";
  long at = 0;
  for (int upload = 0; upload < 2; ++upload) {
    SCOPED_TRACE("upload " + std::to_string(upload + 1));
    const long keyFlushed =
        Find(trace, std::regex("fsync\\(\\d+<[^>]*" + keys + pending + "/key\\.key>"), at);
    const long dirFlushed = Find(trace, std::regex("fsync\\(\\d+<[^>]*" + keys + pending + ">"), keyFlushed);
    const long renamed =
        Find(trace, std::regex("rename[a-z0-9]*\\(.*" + keys + pending + ".*" + keys + "/new\""), dirFlushed);
    const long parentFlushed = Find(trace, std::regex("fsync\\(\\d+<[^>]*" + keys + ">"), renamed);
    const long sent =
        Find(trace, std::regex(R"((sendto|write|writev)\(\d+<[^>]*>, "PATCH /certificates/5/csr )"), at);
    ASSERT_GE(keyFlushed, 0);
    ASSERT_GE(dirFlushed, 0);
    ASSERT_GE(renamed, 0);
    ASSERT_GE(parentFlushed, 0);
    ASSERT_GE(sent, 0);
    EXPECT_LT(parentFlushed, sent) << "the request left before its key was on disk";
    at = sent + 1;
  }

  // No final name under data/ is opened for writing: every file is made in a
  // pending set, by the agent or by openssl, and renamed into place. The two
  // empty lock files, made once and only ever read, are the exception.
  const std::regex writeOpen(R"re((open|openat|creat)\(.*"([^"]*/data/[^"]*)".*(O_WRONLY|O_RDWR|O_CREAT))re");
  int writes = 0;
  for (const std::string& line : trace) {
    std::smatch m;
    if (!std::regex_search(line, m, writeOpen)) continue;
    if (std::regex_search(m[2].str(), std::regex(R"(/data/\.(agent|operation)\.lock$)"))) {
      EXPECT_EQ(line.find("O_WRONLY"), std::string::npos) << line;
      EXPECT_EQ(line.find("O_RDWR"), std::string::npos) << line;
      continue;
    }
    ++writes;
    EXPECT_TRUE(std::regex_search(m[2].str(), std::regex(R"(/\.[a-z]+\.[0-9a-f]{16}\.pending/)"))) << line;
  }
  EXPECT_GT(writes, 4) << "the trace shows the stores";
  EXPECT_TRUE(fs::exists(agent.BaseDir() / "data/certificates/shop.example_5/cert/cert.pem"));
  EXPECT_TRUE(fs::exists(agent.BaseDir() / "data/private/shop.example_5/backup/key.key"));
}

// Every regular file under `dir` with its bytes, hidden ones included; the
// installation records left out (they are the operator's, not the store's),
// and the reports kept until the server has them (a report lies there from
// before the server has it until just after).
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (rel == "filler" || rel.starts_with("installs") || rel.starts_with("reports")) continue;
    if (e.is_regular_file()) files[rel] = ReadFile(e.path());
  }
  return files;
}

// The agent with one Apache-style target for certificate 9 whose reload
// (after `before`, when given) counts itself, and the server's record of that
// certificate.
class ApacheScene {
 public:
  explicit ApacheScene(const std::string& before = "") {
    agent.WriteEnv("API_URL=" + server.BaseUrl() + "\nAPI_TOKEN=agent-token\n");
    agent.WriteCertificatesYaml(
        "certificates:\n  - id: 9\n    installations:\n      - id: web\n"
        "        type: apache\n        config:\n          cert_path: " +
        (www / "cert.pem").string() + "\n          chain_path: " + (www / "chain.pem").string() +
        "\n          key_path: " + (www / "key.pem").string() + "\n          reload: " + before +
        "echo reloaded >> '" + (www / "reloads").string() + "'\n");
  }
  // The record the server hands out for certificate 9.
  void Put(const std::string& cert, const std::string& key) {
    server.PutCertificate(
        {{"id", 9},
         {"common_name", "disk.example"},
         {"files", {{"cert", cert}, {"chain", cert}, {"fullchain", cert}, {"privkey", key}}}});
  }
  // Queues an installation and waits for its report, the agent's `nth` one.
  nlohmann::json Install(size_t nth) {
    const int64_t task = server.AddTask(9, "CERT_INSTALL");
    if (!server.WaitForRequests("/task/[0-9]+/report", nth, 60s)) {
      ADD_FAILURE() << "no report for task " << task << "\n" << agent.Stdout() << agent.Stderr();
      return {};
    }
    auto reports = server.Requests("/task/" + std::to_string(task) + "/report");
    return reports.size() == 1 ? nlohmann::json::parse(std::string(reports[0]["body"])) : nlohmann::json();
  }
  std::string Served() const { return ReadFile(www / "cert.pem") + ReadFile(www / "key.pem"); }
  std::string Reloads() const { return ReadFile(www / "reloads"); }

  DevServer server;
  TempDir www;
  Agent agent;
};

// A key that does not belong to the certificate: nothing is stored or placed
// and no reload runs, and the report says why.
TEST(MismatchedPairTest, TargetKeepsItsFilesNothingIsStoredNoReloadRuns) {
  ApacheScene scene;
  const PemPair good = SelfSignedPem("disk.example"), other = SelfSignedPem("disk.example");
  scene.Put(good.cert, good.key);
  scene.agent.Start();
  ASSERT_EQ(scene.Install(1)["status"], "completed");
  const auto stored = Snapshot(scene.agent.BaseDir() / "data");

  scene.Put(other.cert, good.key);
  const nlohmann::json report = scene.Install(2);
  EXPECT_EQ(report["status"], "failed") << report.dump();
  EXPECT_EQ(report["report"]["installations_results"][0]["message"],
            "Apache install failed: private key does not match the certificate")
      << report.dump();
  EXPECT_EQ(scene.Served(), good.cert + good.key);
  EXPECT_EQ(scene.Reloads(), "reloaded\n");
  EXPECT_EQ(Snapshot(scene.agent.BaseDir() / "data"), stored);
  scene.agent.Signal(SIGTERM);
  EXPECT_EQ(scene.agent.Wait(10s), 0);
}

// A full disk under data/ while a certificate arrives: the task fails with the
// system's error, the targets keep what they serve, nothing stored earlier is
// lost or left half-written, and the same task completes once there is room.
TEST(FullDiskTest, TaskFailsTouchingNothingAndCompletesOnceThereIsRoom) {
  ApacheScene scene;
  const fs::path data = scene.agent.BaseDir() / "data";
  testing::SmallDisk disk(data, 1024 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
  const PemPair first = SelfSignedPem("disk.example"), second = SelfSignedPem("disk.example");
  scene.Put(first.cert, first.key);
  scene.agent.Start();
  ASSERT_EQ(scene.Install(1)["status"], "completed");
  ASSERT_EQ(scene.Served(), first.cert + first.key);
  const auto stored = Snapshot(data);

  scene.Put(second.cert, second.key);
  disk.Fill(data / "filler");
  const nlohmann::json failed = scene.Install(2);
  EXPECT_EQ(failed["status"], "failed") << failed.dump();
  EXPECT_NE(failed.dump().find("no space left on device"), std::string::npos) << failed.dump();
  EXPECT_EQ(scene.Served(), first.cert + first.key) << "a target changed although nothing could be stored";
  EXPECT_EQ(scene.Reloads(), "reloaded\n") << "a reload ran for a set that was not stored";
  EXPECT_EQ(Snapshot(data), stored) << "what was stored earlier changed";

  fs::remove(data / "filler");
  EXPECT_EQ(scene.Install(3)["status"], "completed");
  EXPECT_EQ(scene.Served(), second.cert + second.key);
  EXPECT_EQ(scene.Reloads(), "reloaded\nreloaded\n");
  scene.agent.Signal(SIGTERM);
  EXPECT_EQ(scene.agent.Wait(10s), 0);
}

// The peak resident memory of a running process, in kB.
size_t PeakKB(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  if (at == std::string::npos) throw std::runtime_error("no VmHWM for process " + std::to_string(pid));
  return std::stoul(status.substr(at + 6));
}

// No one reads what a reload prints: one that writes 20 MB and succeeds
// completes the task, and the agent keeps only its tail in memory. The first
// installation's reload is quiet, so that the peak before the loud one is the
// agent's own after a whole task.
TEST(ReloadOutputTest, TwentyMegabytesFromASucceedingReloadCompleteTheTask) {
  TempDir flag;
  ApacheScene scene("test ! -e '" + (flag / "loud").string() + "' || head -c 20000000 /dev/zero; ");
  const PemPair first = SelfSignedPem("disk.example"), second = SelfSignedPem("disk.example");
  scene.Put(first.cert, first.key);
  scene.agent.Start();
  ASSERT_EQ(scene.Install(1)["status"], "completed");
  const size_t before = PeakKB(scene.agent.Pid());

  WriteFile(flag / "loud", "");
  scene.Put(second.cert, second.key);
  const nlohmann::json report = scene.Install(2);
  EXPECT_EQ(report["status"], "completed") << report.dump();
  EXPECT_EQ(scene.Served(), second.cert + second.key);
  EXPECT_EQ(scene.Reloads(), "reloaded\nreloaded\n");
  const size_t after = PeakKB(scene.agent.Pid());
  EXPECT_LT(after - before, 4096u) << "kB of peak memory gained while the reload wrote 20 MB";
  std::printf("[ measured ] agent VmHWM %zu kB before, %zu kB after a reload that wrote 20 MB\n", before,
              after);
  scene.agent.Signal(SIGTERM);
  EXPECT_EQ(scene.agent.Wait(10s), 0);
}

// Waits until the file holds `text` (any content, when empty).
bool WaitForFile(const fs::path& file, const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (fs::exists(file) && ReadFile(file).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);  // the pace of looking, not a wait for a time
  }
}

// Opens once: in its destructor at the latest, so that a server thread waiting
// on it never holds up the end of a test that failed early.
class Gate {
 public:
  ~Gate() { Open(); }
  void Open() {
    if (!opened_) promise_.set_value();
    opened_ = true;
  }
  std::shared_future<void> Opened() const { return future_; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
  bool opened_ = false;
};

// The agent with one Apache-style target for certificate 9, against a
// scripted server that hands out installation tasks 1 to 3 for it, with the
// sets A, B and C. Task 3 is handed out once `poll3` opens and its download
// answered once `download3` opens. The target's reload waits for `go` while
// `hold` exists, after making `started`.
class RaceScene {
 public:
  RaceScene() {
    for (int id : {1, 2, 3}) {
      const std::string task =
          nlohmann::json{{"task", {{"id", id}, {"certificate_id", 9}, {"task_type", "CERT_INSTALL"}}}}.dump();
      if (id < 3) {
        server.Add("GET", "/get-task", Answer(task));
      } else {
        server.Add({"GET", "/get-task", 1, [held = poll3.Opened(), task](const std::string&) {
                      held.wait();
                      return Answer(task);
                    }});
      }
    }
    server.Add("GET", "/certificates/9/files", Answer(files(a)));
    server.Add("GET", "/certificates/9/files", Answer(files(b)));
    server.Add(
        {"GET", "/certificates/9/files", 1, [held = download3.Opened(), body = files(c)](const std::string&) {
           held.wait();
           return Answer(body);
         }});
    agent.WriteEnv("API_URL=" + server.URL() + "\nAPI_TOKEN=agent-token\n");
    agent.WriteCertificatesYaml(
        "certificates:\n  - id: 9\n    installations:\n      - id: web\n        type: apache\n"
        "        config:\n          cert_path: " +
        (www / "cert.pem").string() + "\n          chain_path: " + (www / "chain.pem").string() +
        "\n          key_path: " + (www / "key.pem").string() + "\n          reload: if [ -e '" +
        hold.string() + "' ]; then touch '" + started.string() + "'; while [ ! -e '" + go.string() +
        "' ]; do sleep 0.05; done; fi; echo reloaded >> '" + (www / "reloads").string() + "'\n");
  }

  // Which set a certificate and a key make: "A", "B", "C", or a pair that does not belong together.
  std::string Named(const std::string& cert, const std::string& key) const {
    for (const auto& [name, p] : {std::pair{"A", &a}, {"B", &b}, {"C", &c}}) {
      if (cert == p->cert && key == p->key) return name;
    }
    return "a mixed or unknown pair";
  }
  std::string Served() const { return Named(ReadFile(www / "cert.pem"), ReadFile(www / "key.pem")); }
  // The stored set: "live" or "backup".
  std::string Stored(const std::string& which) const {
    const fs::path data = agent.BaseDir() / "data";
    return Named(
        ReadFile(data / "certificates/disk.example_9" / (which == "live" ? "cert" : which) / "cert.pem"),
        ReadFile(data / "private/disk.example_9" / (which == "live" ? "new" : which) / "key.key"));
  }
  // `restore 9` beside the test, its standard error going to `restoreErr`.
  std::future<ProgramResult> Restore() {
    return std::async(std::launch::async, [this] {
      return RunProgram({"sh", "-c", "exec \"$0\" restore 9 2>\"$1\"",
                         (agent.BaseDir() / "quendril-agent").string(), restoreErr.string()},
                        120s);
    });
  }
  // What the task's report said.
  std::string ReportStatus(int task) {
    auto reports = server.Requests("/task/" + std::to_string(task) + "/report");
    return reports.size() == 1 ? std::string(nlohmann::json::parse(reports[0].body)["status"]) : "no report";
  }

  TempDir www;
  const fs::path hold = www / "hold", started = www / "started", go = www / "go",
                 restoreErr = www / "restore.err";
  const PemPair a = SelfSignedPem("disk.example"), b = SelfSignedPem("disk.example"),
                c = SelfSignedPem("disk.example");
  ScriptServer server;
  Gate poll3, download3;  // after the server: opened before its threads are joined
  Agent agent;

 private:
  static std::string files(const PemPair& p) {
    return nlohmann::json{
        {"id", 9},
        {"common_name", "disk.example"},
        {"files", {{"cert", p.cert}, {"chain", p.cert}, {"fullchain", p.cert}, {"privkey", p.key}}}}
        .dump();
  }
};

// A restore started while an installation task is under way (its download
// held by the server) waits for the task to end, says so, and then puts the
// set before the task's back whole: the target serves a certificate with its
// own key, and the task's set, with its key, is the backup. Without the lock,
// the restore would go first and the task's store would then drop the set
// the restore had made the backup.
TEST(OneWriterTest, RestoreWaitsForTheInstallationInProgress) {
  RaceScene scene;
  scene.poll3.Open();
  scene.agent.Start();
  ASSERT_TRUE(scene.server.WaitFor("/certificates/9/files", 3, 60s)) << scene.agent.Stdout();
  ASSERT_EQ(scene.Served(), "B");

  auto restore = scene.Restore();
  const std::string waiting = "restore: waiting up to 3m0s for the running agent's task (PID " +
                              std::to_string(scene.agent.Pid()) + ") to end\n";
  EXPECT_TRUE(WaitForFile(scene.restoreErr, waiting, 60s)) << ReadFile(scene.restoreErr);
  scene.download3.Open();
  const ProgramResult restored = restore.get();
  EXPECT_EQ(ReadFile(scene.restoreErr), waiting);
  EXPECT_EQ(restored.status, 0) << restored.output;
  EXPECT_EQ(restored.output,
            "restore: disk.example_9: the backup set is live again with its key; the replaced set is the "
            "backup\nok      web (apache)\n");

  ASSERT_TRUE(scene.server.WaitFor("/task/3/report", 1, 60s)) << scene.agent.Stdout();
  EXPECT_EQ(scene.ReportStatus(3), "completed");
  EXPECT_EQ(scene.Served(), "B") << "the set before the task's";
  EXPECT_EQ(scene.Stored("live"), "B");
  EXPECT_EQ(scene.Stored("backup"), "C") << "the task's set is kept, with its key";
  EXPECT_EQ(ReadFile(scene.www / "reloads"), "reloaded\nreloaded\nreloaded\nreloaded\n");
  scene.agent.Signal(SIGTERM);
  EXPECT_EQ(scene.agent.Wait(10s), 0);
}

// The other way round: a task that arrives while a restore is installing (its
// reload held) is not started until the restore has ended, and the agent says
// what it waits for; then it installs its set over the restored one.
TEST(OneWriterTest, ATaskWaitsForTheRestoreInProgress) {
  RaceScene scene;
  scene.download3.Open();
  scene.agent.Start();
  ASSERT_TRUE(scene.server.WaitFor("/task/2/report", 1, 60s)) << scene.agent.Stdout();
  ASSERT_TRUE(scene.server.WaitFor("/get-task", 3, 60s)) << scene.agent.Stdout();

  WriteFile(scene.hold, "");
  auto restore = scene.Restore();
  const bool restoring = WaitForFile(scene.started, "", 60s);
  scene.poll3.Open();
  const std::regex waits(R"(\*\*\* TASK 3, TYPE: CERT_INSTALL\nTask 3 waits for another command on this )"
                         R"(base directory to end \(PID \d+\)\n)");
  bool told = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;
       !told && std::chrono::steady_clock::now() < deadline;) {
    told = std::regex_search(scene.agent.Stdout(), waits);
    if (!told) std::this_thread::sleep_for(10ms);  // the pace of looking, not a wait for a time
  }
  const size_t downloads = scene.server.Requests("/certificates/9/files").size();
  WriteFile(scene.go, "");
  const ProgramResult restored = restore.get();
  ASSERT_TRUE(restoring) << restored.output;
  EXPECT_TRUE(told) << scene.agent.Stdout();
  EXPECT_EQ(downloads, 2u) << "the task started while the restore was installing";
  EXPECT_EQ(restored.status, 0) << restored.output;
  EXPECT_EQ(ReadFile(scene.restoreErr), "");

  ASSERT_TRUE(scene.server.WaitFor("/task/3/report", 1, 60s)) << scene.agent.Stdout();
  EXPECT_EQ(scene.ReportStatus(3), "completed");
  EXPECT_EQ(scene.Served(), "C");
  EXPECT_EQ(scene.Stored("live"), "C");
  EXPECT_EQ(scene.Stored("backup"), "A") << "the restored set, with its key";
  EXPECT_EQ(ReadFile(scene.www / "reloads"), "reloaded\nreloaded\nreloaded\nreloaded\n");
  scene.agent.Signal(SIGTERM);
  EXPECT_EQ(scene.agent.Wait(10s), 0);
}

// A second agent on the same base directory ends at once with status 2 and one
// line naming the running one, which goes on; once that has ended, an agent
// starts there again.
TEST(OneWriterTest, ASecondAgentOnTheSameBaseDirectoryIsRefused) {
  DevServer server;
  Agent agent;
  agent.WriteEnv("API_URL=" + server.BaseUrl() + "\nAPI_TOKEN=agent-token\n");
  agent.WriteCertificatesYaml("");
  agent.Start();
  ASSERT_TRUE(agent.WaitForOutput("Quendril Agent started\n", 30s)) << agent.Stdout() << agent.Stderr();

  const ProgramResult second = RunProgram({(agent.BaseDir() / "quendril-agent").string()}, 30s);
  EXPECT_EQ(second.status, 2);
  EXPECT_EQ(second.output, "Another agent is already running in " + agent.BaseDir().string() + " (PID " +
                               std::to_string(agent.Pid()) + ")\n");
  EXPECT_EQ(agent.Wait(0ms), std::nullopt) << "the first agent ended";
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);

  Agent again(agent.BaseDir() / "quendril-agent", Agent::InPlace{});
  again.Start();
  ASSERT_TRUE(again.WaitForOutput("Quendril Agent started\n", 30s)) << again.Stdout() << again.Stderr();
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(10s), 0);
}

}  // namespace
}  // namespace quendril::testing

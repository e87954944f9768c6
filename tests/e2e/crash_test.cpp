// A kill at any instant of an installation, a CSR update or a restore, then a
// start: the store and the target each hold a certificate and the key that
// belongs to it, no key is lost, nothing hidden is left in the target's
// folder, the cut task is reported, and the next installation completes.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <regex>
#include <set>

#include "app/pki/pki.hpp"
#include "tests/support/e2e.hpp"

namespace quendril::testing {
namespace {

namespace fs = std::filesystem;

bool Matches(const fs::path& cert, const fs::path& key) {
  if (!fs::exists(cert) || !fs::exists(key)) return false;
  auto m = pki::KeyMatches(ReadFile(cert), ReadFile(key));
  return m && *m;
}

// The hidden names in `dir` and below, the lock files left out.
std::vector<std::string> Hidden(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".") && name != ".agent.lock" && name != ".operation.lock") {
      out.push_back(fs::relative(e.path(), dir).string());
    }
  }
  return out;
}

enum class Op { Install, Csr, Restore };
enum class Fs { Exchange, NoExchange };
// Whether the target's configuration test refuses the cut installation, so
// that its files are put back (rollback) after they were placed.
enum class Test { None, Refuses };

// The agent behind a script that runs it under strace when the file `inject`
// beside it holds strace's options, else directly: the base directory is the
// real program's, so both runs share config/ and data/.
class Scene {
 public:
  explicit Scene(Test test = Test::None) {
    fs::create_directories(base_ / "config");
    fs::copy_file(AgentUnderTest(), base_ / "quendril-agent.real");
    fs::permissions(base_ / "quendril-agent.real", fs::perms::owner_all);
    WriteScript(base_ / "quendril-agent",
                "here=$(dirname \"$0\")\n"
                "if [ -s \"$here/inject\" ]; then\n"
                "  exec strace -f -qq -o \"$here/trace\" $(cat \"$here/inject\") "
                "\"$here/quendril-agent.real\" \"$@\"\n"
                "fi\n"
                "exec \"$here/quendril-agent.real\" \"$@\"\n");
    newAgent();
    agent_->WriteEnv("API_URL=" + server.BaseUrl() +
                     "\nAPI_TOKEN=agent-token\nORG=O\nCOUNTRY=ES\nSTATE=M\nLOCALITY=M\n");
    agent_->WriteCertificatesYaml(
        "certificates:\n  - id: 1\n    installations:\n      - id: web\n"
        "        type: apache\n        config:\n          cert_path: " +
        (www / "cert.pem").string() + "\n          chain_path: " + (www / "chain.pem").string() +
        "\n          key_path: " + (www / "key.pem").string() + "\n          reload: echo r >> '" +
        (www / "reloads").string() + "'\n" +
        (test == Test::Refuses ? "          test: \"[ ! -e '" + (www / "refuse").string() +
                                     "' ]\"\n          rollback: \"true\"\n"
                               : ""));
    if (test == Test::Refuses) WriteFile(www / "refuse", "");
    // The state two installations leave: B live and served, A the backup.
    const PemPair a = SelfSignedPem("k.test"), b = SelfSignedPem("k.test");
    const fs::path d = base_ / "data";
    for (const auto& [set, pair] : {std::pair{"cert", b}, std::pair{"backup", a}}) {
      for (const char* f : {"cert.pem", "chain.pem", "fullchain.pem"}) {
        WriteFile(d / "certificates/k.test_1" / set / f, pair.cert);
      }
      WriteFile(d / "private/k.test_1" / (std::string(set) == "cert" ? "new" : "backup") / "key.key",
                pair.key, 0600);
    }
    served = b;
    WriteFile(www / "cert.pem", b.cert);
    WriteFile(www / "chain.pem", b.cert);
    WriteFile(www / "key.pem", b.key, 0600);
    put(SelfSignedPem("k.test"));
  }

  // Runs `op` with strace's `options`; gives whether a task was handed out.
  bool Run(Op op, const std::string& options) {
    WriteFile(base_ / "inject", options);
    if (op == Op::Restore) {
      RunProgram({(base_ / "quendril-agent").string(), "restore", "1"});
      return false;
    }
    cut_ = server.AddTask(1, op == Op::Csr ? "CSR_UPDATE" : "CERT_INSTALL");
    newAgent();
    agent_->Start();
    // Killed, or through to its report.
    for (int i = 0; i < 600 && !agent_->Wait(std::chrono::milliseconds(50)); ++i) {
      if (!server.Requests("/task/" + std::to_string(cut_) + "/report").empty()) break;
    }
    stop();
    return true;
  }

  // Stops the agent as its service manager would, through its group: strace
  // alone would let the traced program run on.
  void stop() {
    ::kill(-agent_->Pid(), SIGTERM);
    agent_->Wait(10s);
  }

  // Starts the agent (without injections but `options`) with one more
  // installation queued and waits for its report: the recovery comes first.
  nlohmann::json StartAndInstall(const std::string& options) {
    WriteFile(base_ / "inject", options);
    put(SelfSignedPem("k.test"));
    const int64_t next = server.AddTask(1, "CERT_INSTALL");
    newAgent();
    agent_->Start();
    const std::string path = "/task/" + std::to_string(next) + "/report";
    for (int i = 0; i < 600 && server.Requests(path).empty(); ++i) {
      if (agent_->Wait(std::chrono::milliseconds(50))) break;
    }
    stop();
    auto r = server.Requests(path);
    return r.size() == 1 ? nlohmann::json::parse(std::string(r[0]["body"])) : nlohmann::json();
  }

  // The report the cut task got, null when none.
  nlohmann::json CutReport() {
    auto r = server.Requests("/task/" + std::to_string(cut_) + "/report");
    return r.empty() ? nlohmann::json() : nlohmann::json::parse(std::string(r.back()["body"]));
  }

  std::string Trace() const { return ReadFile(base_ / "trace"); }
  Agent& agent() { return *agent_; }
  Agent& fresh() {
    newAgent();
    return *agent_;
  }
  fs::path data() const { return base_ / "data"; }
  const fs::path& base() const { return base_; }

  DevServer server;
  TempDir www;
  PemPair served;  // what the target and the live set hold at first

 private:
  void put(const PemPair& p) {
    server.PutCertificate(
        {{"id", 1},
         {"common_name", "k.test"},
         {"files", {{"cert", p.cert}, {"chain", p.cert}, {"fullchain", p.cert}, {"privkey", p.key}}}});
  }
  void newAgent() {
    agent_.reset();
    agent_ = std::make_unique<Agent>(base_ / "quendril-agent", Agent::InPlace{});
  }
  TempDir dir_;
  fs::path base_ = dir_.path() / "agent";
  std::unique_ptr<Agent> agent_;
  int64_t cut_ = 0;
};

// How many calls of `syscall` the agent's working thread makes for `op` (the
// thread with the most of them: injections count per thread).
int CallsOf(Op op, Fs mode, const std::string& syscall, Test test = Test::None) {
  Scene scene(test);
  const std::string noExchange = mode == Fs::NoExchange ? " -e inject=renameat2:error=EINVAL" : "";
  scene.Run(op, "-e trace=" + syscall + noExchange);
  std::map<std::string, int> perThread;
  const std::regex call("^(\\d+) +" + syscall + "\\(");
  for (const std::string& line : SplitLines(scene.Trace())) {
    std::smatch m;
    if (std::regex_search(line, m, call)) ++perThread[m[1]];
  }
  int most = 0;
  for (const auto& [tid, n] : perThread) most = std::max(most, n);
  return most;
}

struct Case {
  const char* name;
  Op op;
  Fs mode;
  std::vector<std::string> syscalls;
  Test test = Test::None;
};

class KillTest : public ::testing::TestWithParam<Case> {};

TEST_P(KillTest, NextStartLeavesMatchingPairsBothKeysNoHiddenFileAndInstallsAgain) {
  if (RunProgram({"strace", "-V"}).status != 0) GTEST_SKIP() << "strace is not installed";
  const Case& c = GetParam();
  const std::string noExchange = c.mode == Fs::NoExchange ? " -e inject=renameat2:error=EINVAL" : "";
  int cases = 0;
  for (const std::string& syscall : c.syscalls) {
    const int calls = CallsOf(c.op, c.mode, syscall, c.test);
    ASSERT_GT(calls, 0) << syscall;
    for (int n = 1; n <= calls; ++n) {
      SCOPED_TRACE(syscall + " " + std::to_string(n) + " of " + std::to_string(calls));
      ++cases;
      Scene scene(c.test);
      const bool task = scene.Run(c.op, "-e trace=" + syscall + " -e inject=" + syscall +
                                            ":signal=SIGKILL:when=" + std::to_string(n) + noExchange);
      // A kill before the task's record landed leaves nothing to say it ran;
      // from the record on, the next start reports it.
      const bool recorded = fs::exists(scene.data() / ".intent.json");
      fs::remove(scene.www / "refuse");  // the next installation's test passes
      const nlohmann::json next =
          scene.StartAndInstall(noExchange.empty() ? "" : "-e trace=renameat2" + noExchange);
      if (task && recorded) {
        const nlohmann::json cut = scene.CutReport();
        ASSERT_FALSE(cut.is_null()) << "the cut task was not reported\n" << scene.agent().Stdout();
        if (cut["status"] == "failed") {
          EXPECT_TRUE(std::string(cut["report"]["error"]).starts_with("interrupted by a stop")) << cut.dump();
        }
      }
      EXPECT_EQ(next.is_object() ? next["status"] : nlohmann::json(), "completed") << next.dump() << "\n"
                                                                                   << scene.agent().Stdout();
      // After the next installation as after the recovery: one pair each.
      const fs::path d = scene.data();
      EXPECT_TRUE(Matches(scene.www / "cert.pem", scene.www / "key.pem"));
      EXPECT_TRUE(Matches(d / "certificates/k.test_1/cert/cert.pem", d / "private/k.test_1/new/key.key"));
      EXPECT_TRUE(fs::exists(d / "private/k.test_1/backup/key.key"));
      EXPECT_EQ(Hidden(scene.www.path()), std::vector<std::string>{});
      EXPECT_EQ(Hidden(d), std::vector<std::string>{});
    }
  }
  EXPECT_GT(cases, 3);
}

// What the recovery alone leaves, before anything else runs: for each kill
// during an installation, the target and the store hold a pair, the key that
// the target had is still under data/, and no hidden file is left.
TEST(RecoveryTest, RecoveryAloneLeavesTheTargetAndTheStoreWithAPair) {
  if (RunProgram({"strace", "-V"}).status != 0) GTEST_SKIP() << "strace is not installed";
  const int calls = CallsOf(Op::Install, Fs::Exchange, "rename");
  ASSERT_GT(calls, 3);
  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE("rename " + std::to_string(n) + " of " + std::to_string(calls));
    Scene scene;
    const std::string before = ReadFile(scene.www / "key.pem");
    scene.Run(Op::Install, "-e trace=rename -e inject=rename:signal=SIGKILL:when=" + std::to_string(n));
    WriteFile(scene.base() / "inject", "");
    Agent& agent = scene.fresh();
    agent.Start();
    ASSERT_TRUE(agent.WaitForOutput("No tasks available", 30s)) << agent.Stdout();
    scene.stop();
    const fs::path d = scene.data();
    EXPECT_TRUE(Matches(scene.www / "cert.pem", scene.www / "key.pem"));
    EXPECT_TRUE(Matches(d / "certificates/k.test_1/cert/cert.pem", d / "private/k.test_1/new/key.key"));
    const std::set<std::string> kept = {ReadFile(d / "private/k.test_1/new/key.key"),
                                        ReadFile(d / "private/k.test_1/backup/key.key")};
    EXPECT_TRUE(kept.count(before)) << "the key the target had is no longer under data/";
    EXPECT_TRUE(kept.count(ReadFile(scene.www / "key.pem")));
    EXPECT_EQ(Hidden(scene.www.path()), std::vector<std::string>{});
    EXPECT_EQ(Hidden(d), std::vector<std::string>{});
    // A target that was cut has its outcome recorded as interrupted.
    if (agent.Stdout().find("web (apache): ") != std::string::npos) {
      const auto record = nlohmann::json::parse(ReadFile(d / "installs/k.test_1.json"));
      EXPECT_EQ(record["targets"][0]["last"]["interrupted"], true) << record.dump();
    }
  }
}

// The public key of a PEM key or CSR, as openssl prints it.
std::string PublicKeyOf(const fs::path& pem, bool csr) {
  ProgramResult r = csr ? RunProgram({"openssl", "req", "-in", pem.string(), "-noout", "-pubkey"})
                        : RunProgram({"openssl", "pkey", "-in", pem.string(), "-pubout"});
  return r.status == 0 ? r.output : "";
}

// A CSR update cut at each rename and each removal: once the server has
// taken the CSR, the key left live is the one it was made from, so that the
// certificate the server issues installs; before, no key is lost.
TEST(RecoveryTest, TheLiveKeyIsTheOneTheServerLastTookACsrFor) {
  if (RunProgram({"strace", "-V"}).status != 0) GTEST_SKIP() << "strace is not installed";
  int uploads = 0, kills = 0;
  // The renames come before the upload; the record's removal after it.
  for (const std::string syscall : {"rename", "unlink", "unlinkat"}) {
    const int calls = CallsOf(Op::Csr, Fs::Exchange, syscall);
    for (int n = 1; n <= calls; ++n) {
      SCOPED_TRACE(syscall + " " + std::to_string(n) + " of " + std::to_string(calls));
      ++kills;
      Scene scene;
      const fs::path d = scene.data();
      const std::string before = PublicKeyOf(d / "private/k.test_1/new/key.key", false);
      scene.Run(Op::Csr, "-e trace=" + syscall + " -e inject=" + syscall +
                             ":signal=SIGKILL:when=" + std::to_string(n));
      WriteFile(scene.base() / "inject", "");
      Agent& agent = scene.fresh();
      agent.Start();
      ASSERT_TRUE(agent.WaitForOutput("No tasks available", 30s)) << agent.Stdout();
      scene.stop();
      const auto sent = scene.server.Requests("/certificates/1/csr");
      const std::string live = PublicKeyOf(d / "private/k.test_1/new/key.key", false);
      if (!sent.empty()) {
        ++uploads;
        WriteFile(scene.base() / "sent.csr",
                  std::string(nlohmann::json::parse(std::string(sent.back()["body"]))["csr"]));
        EXPECT_EQ(live, PublicKeyOf(scene.base() / "sent.csr", true)) << agent.Stdout();
      } else {
        // Cut before the CSR left, or while it was leaving: either key may be
        // live, and the other is the backup.
        const std::set<std::string> kept = {live, PublicKeyOf(d / "private/k.test_1/backup/key.key", false)};
        EXPECT_TRUE(kept.count(before)) << agent.Stdout();
      }
      EXPECT_TRUE(fs::exists(d / "private/k.test_1/backup/key.key"));
      EXPECT_EQ(Hidden(d), std::vector<std::string>{});
    }
  }
  EXPECT_GT(kills, 1);
  // At least one kill fell after the upload, or this shows nothing of it.
  EXPECT_GT(uploads, 0);
}

// The server renames certificate 1's common name: its one folder moves with
// it (sets, key, installation records), the key kept on the host is found
// there, and restore sees one certificate.
TEST(RenamedCommonNameTest, OneFolderAndRestoreWorks) {
  Scene scene;
  WriteFile(scene.data() / "installs/k.test_1.json",
            R"({"targets":[]})"
            "\n",
            0600);
  // The certificate without its key: the one kept on the host must be found.
  scene.server.PutCertificate({{"id", 1},
                               {"common_name", "renamed.test"},
                               {"files", {{"cert", scene.served.cert}, {"chain", scene.served.cert}}}});
  const int64_t task = scene.server.AddTask(1, "CERT_INSTALL");
  Agent& agent = scene.fresh();
  agent.Start();
  ASSERT_TRUE(scene.server.WaitForRequests("/task/" + std::to_string(task) + "/report", 1, 60s))
      << agent.Stdout();
  scene.stop();
  auto r = scene.server.Requests("/task/" + std::to_string(task) + "/report");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(std::string(r[0]["body"]))["status"], "completed") << r[0]["body"];
  const fs::path d = scene.data();
  for (const char* kind : {"certificates", "private", "csr"}) {
    EXPECT_FALSE(fs::exists(d / kind / "k.test_1")) << kind;
  }
  EXPECT_TRUE(fs::exists(d / "certificates/renamed.test_1/backup/cert.pem"));
  EXPECT_TRUE(fs::exists(d / "private/renamed.test_1/new/key.key"));
  EXPECT_TRUE(fs::exists(d / "private/renamed.test_1/backup/key.key"));
  EXPECT_TRUE(fs::exists(d / "installs/renamed.test_1.json"));
  EXPECT_FALSE(fs::exists(d / "installs/k.test_1.json"));
  EXPECT_EQ(Hidden(d), std::vector<std::string>{});

  const ProgramResult status = RunProgram({(scene.base() / "quendril-agent").string(), "status"});
  int lines = 0;  // one per stored certificate, its ID first
  for (const std::string& line : SplitLines(status.output)) lines += line.starts_with("1 ");
  EXPECT_EQ(lines, 1) << status.output;
  // One series per label set: node_exporter drops a file that repeats one.
  const ProgramResult prom =
      RunProgram({(scene.base() / "quendril-agent").string(), "status", "--prometheus"});
  std::set<std::string> series;
  int samples = 0;
  for (const std::string& line : SplitLines(prom.output)) {
    if (line.empty() || line.starts_with("#")) continue;
    ++samples;
    series.insert(line.substr(0, line.rfind(' ')));
  }
  EXPECT_GT(samples, 0) << prom.output;
  EXPECT_EQ(series.size(), static_cast<size_t>(samples)) << prom.output;
  const ProgramResult restored = RunProgram({(scene.base() / "quendril-agent").string(), "restore", "1"});
  EXPECT_EQ(restored.status, 0) << restored.output;
  EXPECT_TRUE(Matches(scene.www / "cert.pem", scene.www / "key.pem"));
}

INSTANTIATE_TEST_SUITE_P(
    Kills, KillTest,
    ::testing::Values(Case{"InstallRenames", Op::Install, Fs::Exchange, {"rename", "renameat", "renameat2"}},
                      Case{"InstallRenamesNoExchange", Op::Install, Fs::NoExchange, {"rename", "renameat"}},
                      Case{"InstallFsyncs", Op::Install, Fs::Exchange, {"fsync"}},
                      Case{"InstallRefusedByItsTestRenames",
                           Op::Install,
                           Fs::Exchange,
                           {"rename", "renameat", "renameat2"},
                           Test::Refuses},
                      Case{"CsrRenames", Op::Csr, Fs::Exchange, {"rename", "renameat2"}},
                      Case{"CsrRenamesNoExchange", Op::Csr, Fs::NoExchange, {"rename"}},
                      Case{"RestoreRenames", Op::Restore, Fs::Exchange, {"rename", "renameat", "renameat2"}},
                      Case{"RestoreRenamesNoExchange", Op::Restore, Fs::NoExchange, {"rename", "renameat"}},
                      Case{"RestoreFsyncs", Op::Restore, Fs::Exchange, {"fsync"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quendril::testing

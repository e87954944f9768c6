// A kill at any instant of an installation, a CSR update, a restore or the
// recovery itself, then a start: the store and the target each hold a
// certificate and the key that belongs to it, what the target serves is
// stored with its key, nothing hidden is left, the cut task is reported
// exactly once, and the next installation completes.
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <map>
#include <memory>
#include <random>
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

// Every call that changes a file, sends, forks or waits: a kill at one of
// them (strace delivers it as the call is entered, so the call is not made)
// leaves what the calls before it left, so these reach every state on disk
// and on the wire that a kill can leave.
const std::vector<std::string> kChanging = {"rename", "renameat", "renameat2", "unlink", "unlinkat", "mkdir",
                                            "rmdir",  "linkat",   "fsync",     "write",  "fchmod",   "fchown",
                                            "sendto", "clone",    "clone3",    "vfork",  "wait4"};

enum class Op { Install, Csr, Restore };
enum class Fs { Exchange, NoExchange };
// Whether the target's configuration test refuses the cut installation, so
// that its files are put back (rollback) after they were placed.
enum class Refusal { None, Refuses };

std::string NoExchange(Fs mode) { return mode == Fs::NoExchange ? " -e inject=renameat2:error=EINVAL" : ""; }

// strace's options that kill at the `n`th call of `syscall`.
std::string KillAt(const std::string& syscall, int n, Fs mode) {
  return "-e trace=" + syscall + " -e inject=" + syscall + ":signal=SIGKILL:when=" + std::to_string(n) +
         NoExchange(mode);
}

// The agent behind a script that runs it under strace when the file `inject`
// beside it holds strace's options, else directly: the base directory is the
// real program's, so both runs share config/ and data/.
class Scene {
 public:
  explicit Scene(Refusal test = Refusal::None, bool rollback = true) {
    fs::create_directories(base_ / "config");
    fs::copy_file(AgentUnderTest(), base_ / "quendril-agent.real");
    fs::permissions(base_ / "quendril-agent.real", fs::perms::owner_all);
    WriteScript(base_ / "quendril-agent",
                "here=$(dirname \"$0\")\n"
                "if [ -s \"$here/inject\" ]; then\n"
                "  exec strace -f -qq -s 48 -o \"$here/trace\" $(cat \"$here/inject\") "
                "\"$here/quendril-agent.real\" \"$@\"\n"
                "fi\n"
                "exec \"$here/quendril-agent.real\" \"$@\"\n");
    newAgent();
    agent_->WriteEnv("API_URL=" + server.BaseUrl() +
                     "\nAPI_TOKEN=agent-token\nORG=O\nCOUNTRY=ES\nSTATE=M\nLOCALITY=M\n");
    Configure(test, rollback);
    if (test == Refusal::Refuses) WriteFile(www / "refuse", "");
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
    fs::permissions(d, fs::perms::owner_all);
    served = b;
    WriteFile(www / "cert.pem", b.cert);
    WriteFile(www / "chain.pem", b.cert);
    WriteFile(www / "key.pem", b.key, 0600);
    Put(SelfSignedPem("k.test"));
  }

  // certificates.yaml: one apache target whose reload fails while the file
  // `fail` is there, and whose test refuses while `refuse` is there.
  void Configure(Refusal test, bool rollback) {
    agent_->WriteCertificatesYaml(
        "certificates:\n  - id: 1\n    installations:\n      - id: web\n"
        "        type: apache\n        config:\n          cert_path: " +
        (www / "cert.pem").string() + "\n          chain_path: " + (www / "chain.pem").string() +
        "\n          key_path: " + (www / "key.pem").string() + "\n          reload: \"[ ! -e '" +
        (www / "fail").string() + "' ] && echo r >> '" + (www / "reloads").string() + "'\"\n" +
        (test == Refusal::Refuses ? "          test: \"[ ! -e '" + (www / "refuse").string() + "' ]\"\n"
                                  : "") +
        (rollback ? "          rollback: \"true\"\n" : ""));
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

  // Starts the agent with strace's `options` and nothing queued: the
  // recovery, the reports kept, the first poll; ends once it polled or died.
  void Start(const std::string& options) {
    WriteFile(base_ / "inject", options);
    newAgent();
    agent_->Start();
    for (int i = 0; i < 600 && !agent_->Wait(std::chrono::milliseconds(50)); ++i) {
      if (agent_->Stdout().find("No tasks available") != std::string::npos) break;
    }
    stop();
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
    Put(SelfSignedPem("k.test"));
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

  // The reports the cut task got, in order.
  std::vector<std::string> CutReports() {
    std::vector<std::string> bodies;
    for (const auto& r : server.Requests("/task/" + std::to_string(cut_) + "/report"))
      bodies.push_back(r["body"]);
    return bodies;
  }
  // Whether the cut task is still queued: the kill came before the poll, and
  // the next start carries it out.
  bool CutQueued() {
    const nlohmann::json state = server.State();
    for (const auto& t : state["pending_tasks"]) {
      if (t["id"] == cut_) return true;
    }
    return false;
  }
  bool CutRecovered() const {
    return fs::exists(data() / ".intent.json") &&
           !fs::exists(data() / ("reports/" + std::to_string(cut_) + ".json"));
  }
  bool CutRecorded() const {
    return fs::exists(data() / ".intent.json") ||
           fs::exists(data() / ("reports/" + std::to_string(cut_) + ".json"));
  }

  // What the server sends for the next installation.
  void Put(const PemPair& p) {
    server.PutCertificate(
        {{"id", 1},
         {"common_name", "k.test"},
         {"files", {{"cert", p.cert}, {"chain", p.cert}, {"fullchain", p.cert}, {"privkey", p.key}}}});
  }

  std::string Trace() const { return ReadFile(base_ / "trace"); }
  Agent& agent() { return *agent_; }
  fs::path data() const { return base_ / "data"; }
  const fs::path& base() const { return base_; }

  DevServer server;
  TempDir www;
  PemPair served;  // what the target and the live set hold at first

 private:
  void newAgent() {
    agent_.reset();
    agent_ = std::make_unique<Agent>(base_ / "quendril-agent", Agent::InPlace{});
  }
  TempDir dir_;
  fs::path base_ = dir_.path() / "agent";
  std::unique_ptr<Agent> agent_;
  int64_t cut_ = 0;
};

// The thread that does the work in a trace: the one that wrote `marker`.
std::string WorkingThread(const std::string& trace, const std::string& marker) {
  for (const std::string& line : SplitLines(trace)) {
    const size_t blank = line.find(' ');
    if (blank != std::string::npos && line.find(" write(1, \"" + marker) != std::string::npos) {
      return line.substr(0, blank);
    }
  }
  return "";
}

// What each call of kChanging the working thread made in `trace`, in order.
std::vector<std::pair<std::string, std::string>> CallsIn(const std::string& trace,
                                                         const std::string& marker) {
  const std::string tid = WorkingThread(trace, marker);
  std::vector<std::pair<std::string, std::string>> calls;
  const std::regex call("^(\\d+) +([a-z0-9_]+)\\(");
  for (const std::string& line : SplitLines(trace)) {
    std::smatch m;
    if (std::regex_search(line, m, call) && m[1] == tid) calls.emplace_back(m[2], line);
  }
  return calls;
}

// How many times the working thread calls each syscall of kChanging.
std::map<std::string, int> Counted(const std::vector<std::pair<std::string, std::string>>& calls) {
  std::map<std::string, int> n;
  for (const auto& [syscall, line] : calls) ++n[syscall];
  return n;
}

std::string All() {
  std::string set;
  for (const std::string& s : kChanging) set += (set.empty() ? "" : ",") + s;
  return set;
}

const char* MarkerOf(Op op) { return op == Op::Restore ? "restore: " : "*** TASK"; }

// The calls of `op` on a scene left as a fresh one is.
std::vector<std::pair<std::string, std::string>> CallsOf(Op op, Fs mode, Refusal test) {
  Scene scene(test);
  scene.Run(op, "-e trace=" + All() + NoExchange(mode));
  return CallsIn(scene.Trace(), MarkerOf(op));
}

// What a kill left for the start after it: whether the cut task had run (a
// record of it, a report sent or kept), or was still queued (the next start
// carries it out as any other), and whether its report may reach the server
// twice.
struct Cut {
  bool ran = false;
  bool queued = false;
  bool twiceMayBe = false;
  bool recovered = false;  // its record was left without its report: the next start recovers it
};

// What every start after a kill must leave, the recovery alone.
void ExpectRecovered(Scene& scene, Op op, const Cut& cut) {
  const fs::path d = scene.data();
  const fs::path www = scene.www.path();
  EXPECT_TRUE(Matches(www / "cert.pem", www / "key.pem")) << scene.agent().Stdout();
  // A CSR update leaves the new key live for the certificate to come.
  if (op != Op::Csr) {
    EXPECT_TRUE(Matches(d / "certificates/k.test_1/cert/cert.pem", d / "private/k.test_1/new/key.key"))
        << scene.agent().Stdout();
  }
  // What the target serves is stored, with its key.
  const std::set<std::string> certs = {ReadFile(d / "certificates/k.test_1/cert/cert.pem"),
                                       fs::exists(d / "certificates/k.test_1/backup/cert.pem")
                                           ? ReadFile(d / "certificates/k.test_1/backup/cert.pem")
                                           : ""};
  const std::set<std::string> keys = {ReadFile(d / "private/k.test_1/new/key.key"),
                                      fs::exists(d / "private/k.test_1/backup/key.key")
                                          ? ReadFile(d / "private/k.test_1/backup/key.key")
                                          : ""};
  EXPECT_TRUE(certs.contains(ReadFile(www / "cert.pem")))
      << "the certificate the target serves is not stored";
  EXPECT_TRUE(keys.contains(ReadFile(www / "key.pem"))) << "the key the target serves is not stored";
  EXPECT_TRUE(fs::exists(d / "private/k.test_1/backup/key.key"));
  EXPECT_EQ(Hidden(www), std::vector<std::string>{});
  EXPECT_EQ(Hidden(d), std::vector<std::string>{});
  EXPECT_TRUE(!fs::exists(d / "reports") || fs::is_empty(d / "reports")) << "a report was kept and not sent";
  // A task that ran is reported once. Twice, the same words, only where the
  // kill fell after the server had the report and before the agent knew:
  // nothing on this side can tell the two apart.
  const std::vector<std::string> reports = scene.CutReports();
  if (!cut.ran && !cut.queued) {
    EXPECT_EQ(reports.size(), 0u) << "a task that never ran was reported";
    return;
  }
  if (cut.twiceMayBe && reports.size() == 2) {
    EXPECT_EQ(reports[0], reports[1]);
  } else {
    ASSERT_EQ(reports.size(), 1u) << "the task that ran was not reported once\n" << scene.agent().Stdout();
  }
  const auto report = nlohmann::json::parse(reports.front());
  // The outcome of a recovery reads as one; a report kept before the kill is the task's own.
  if (report["status"] == "failed" && cut.recovered) {
    EXPECT_TRUE(std::string(report["report"]["error"]).starts_with("interrupted by a stop")) << report.dump();
  }
}

// What a kill in `op` left, read before the next start.
Cut CutOf(Scene& scene, bool task) {
  Cut cut;
  cut.queued = task && scene.CutQueued();
  cut.ran = task && !cut.queued && (scene.CutRecorded() || !scene.CutReports().empty());
  cut.twiceMayBe = !scene.CutReports().empty() && scene.CutRecorded();
  cut.recovered = cut.ran && scene.CutRecovered();
  return cut;
}

struct Case {
  const char* name;
  Op op;
  Fs mode;
  Refusal test = Refusal::None;
};

class KillTest : public ::testing::TestWithParam<Case> {};

// A kill at every changing call of the operation, then the recovery alone,
// then one more installation.
TEST_P(KillTest, NextStartLeavesMatchingPairsBothKeysNoHiddenFileAndInstallsAgain) {
  if (RunProgram({"strace", "-V"}).status != 0) GTEST_SKIP() << "strace is not installed";
  const Case& c = GetParam();
  const std::map<std::string, int> counted = Counted(CallsOf(c.op, c.mode, c.test));
  ASSERT_GT(counted.size(), 3u);
  int cases = 0;
  for (const auto& [syscall, calls] : counted) {
    for (int n = 1; n <= calls; ++n) {
      SCOPED_TRACE(syscall + " " + std::to_string(n) + " of " + std::to_string(calls));
      ++cases;
      Scene scene(c.test);
      const PemPair before = scene.served;
      // A kill before the task's first record leaves nothing to say it ran;
      // from the record on, the next start reports it.
      const Cut cut = CutOf(scene, scene.Run(c.op, KillAt(syscall, n, c.mode)));
      const auto csrSent = scene.server.Requests("/certificates/1/csr");
      scene.Start(c.mode == Fs::NoExchange ? "-e trace=renameat2" + NoExchange(c.mode) : "");
      ExpectRecovered(scene, c.op, cut);
      if (c.op == Op::Csr && !csrSent.empty()) {
        // The server may issue for the CSR it took: its key stays live.
        WriteFile(scene.base() / "sent.csr",
                  std::string(nlohmann::json::parse(std::string(csrSent.back()["body"]))["csr"]));
        const std::string sentKey =
            RunProgram({"openssl", "req", "-in", (scene.base() / "sent.csr").string(), "-noout", "-pubkey"})
                .output;
        const std::string liveKey =
            RunProgram({"openssl", "pkey", "-in", (scene.data() / "private/k.test_1/new/key.key").string(),
                        "-pubout"})
                .output;
        EXPECT_EQ(liveKey, sentKey) << "the live key is not the one of the CSR the server took";
      }
      if (c.op == Op::Install && !cut.ran && !cut.queued) {
        EXPECT_EQ(ReadFile(scene.www / "key.pem"), before.key);
      }
      fs::remove(scene.www / "refuse");  // the next installation's test passes
      const nlohmann::json next =
          scene.StartAndInstall(c.mode == Fs::NoExchange ? "-e trace=renameat2" + NoExchange(c.mode) : "");
      EXPECT_EQ(next.is_object() ? next["status"] : nlohmann::json(), "completed") << next.dump() << "\n"
                                                                                   << scene.agent().Stdout();
      EXPECT_TRUE(Matches(scene.www / "cert.pem", scene.www / "key.pem"));
      EXPECT_EQ(Hidden(scene.www.path()), std::vector<std::string>{});
      EXPECT_EQ(Hidden(scene.data()), std::vector<std::string>{});
      if (::testing::Test::HasFailure()) return;  // one kill point's failures say enough
    }
  }
  EXPECT_GT(cases, 3);
  std::cout << "[ measured ] " << c.name << ": " << cases << " kill points\n";
}

INSTANTIATE_TEST_SUITE_P(
    Kills, KillTest,
    ::testing::Values(Case{"Install", Op::Install, Fs::Exchange},
                      Case{"InstallNoExchange", Op::Install, Fs::NoExchange},
                      Case{"InstallRefusedByItsTest", Op::Install, Fs::Exchange, Refusal::Refuses},
                      Case{"Csr", Op::Csr, Fs::Exchange}, Case{"CsrNoExchange", Op::Csr, Fs::NoExchange},
                      Case{"Restore", Op::Restore, Fs::Exchange},
                      Case{"RestoreNoExchange", Op::Restore, Fs::NoExchange}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A first kill where the recovery has work on both sides of the target's
// files, then a second kill at every changing call of that recovery, then a
// start that must leave what one kill leaves.
struct Twice {
  const char* name;
  Op op;
  Refusal test;
  // The first kill: the call of the operation whose traced line matches.
  std::string syscall;
  std::string line;
};

class SecondKillTest : public ::testing::TestWithParam<Twice> {};

TEST_P(SecondKillTest, AKillInsideTheRecoveryIsRecoveredToo) {
  if (RunProgram({"strace", "-V"}).status != 0) GTEST_SKIP() << "strace is not installed";
  const Twice& c = GetParam();
  int first = 0, seen = 0;
  for (const auto& [syscall, line] : CallsOf(c.op, Fs::Exchange, c.test)) {
    if (syscall != c.syscall) continue;
    ++seen;
    if (first == 0 && std::regex_search(line, std::regex(c.line))) first = seen;
  }
  ASSERT_GT(first, 0) << "no " << c.syscall << " call matches " << c.line;
  // What the recovery after that first kill calls.
  std::map<std::string, int> recovery;
  {
    Scene scene(c.test);
    scene.Run(c.op, KillAt(c.syscall, first, Fs::Exchange));
    scene.Start("-e trace=" + All());
    recovery = Counted(CallsIn(scene.Trace(), "No tasks available"));
  }
  ASSERT_GT(recovery["renameat"], 0) << "the recovery moved no file: the first kill left it nothing to do";
  int cases = 0;
  for (const auto& [syscall, calls] : recovery) {
    for (int m = 1; m <= calls; ++m) {
      SCOPED_TRACE("then " + syscall + " " + std::to_string(m) + " of " + std::to_string(calls) +
                   " in the recovery");
      ++cases;
      Scene scene(c.test);
      scene.Run(c.op, KillAt(c.syscall, first, Fs::Exchange));
      scene.Start(KillAt(syscall, m, Fs::Exchange));
      Cut cut = CutOf(scene, c.op != Op::Restore);
      cut.ran = c.op != Op::Restore;  // the first kill fell inside it
      cut.recovered = cut.ran && scene.CutRecovered();
      scene.Start("");
      ExpectRecovered(scene, c.op, cut);
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(cases, 3);
  std::cout << "[ measured ] " << c.name << ": " << cases << " second kill points\n";
}

INSTANTIATE_TEST_SUITE_P(
    Kills, SecondKillTest,
    ::testing::Values(
        // The certificate placed, the key not: the recovery places it and reloads.
        Twice{"InstallPlacing", Op::Install, Refusal::None, "renameat", "\"key\\.pem\""},
        // The reload under way: the recovery runs it again.
        Twice{"InstallReloading", Op::Install, Refusal::None, "wait4", "."},
        // Its test refused it and the previous files are going back: the recovery finishes that.
        Twice{"InstallRollingBack", Op::Install, Refusal::Refuses, "renameat",
              "\\.old\", [0-9]+, \"key\\.pem\""},
        // A restore between its target's two files.
        Twice{"RestorePlacing", Op::Restore, Refusal::None, "renameat", "\"key\\.pem\""}),
    [](const ::testing::TestParamInfo<Twice>& info) { return std::string(info.param.name); });

// Random sequences of installations (succeeding, failing with and without
// rollback), restores and kills at random changing calls of either: after
// every step, and its recovery where it was cut, what the target serves is
// stored under data/ with its key.
TEST(StoreKeepsWhatIsServedTest, AnySequenceOfInstallationsRestoresAndKills) {
  if (RunProgram({"strace", "-V"}).status != 0) GTEST_SKIP() << "strace is not installed";
  const char* given = std::getenv("QUENDRIL_PROPERTY_SEED");
  const unsigned seed = given != nullptr ? static_cast<unsigned>(std::stoul(given)) : std::random_device{}();
  SCOPED_TRACE("QUENDRIL_PROPERTY_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const std::map<std::string, int> install = Counted(CallsOf(Op::Install, Fs::Exchange, Refusal::None));
  const std::map<std::string, int> restore = Counted(CallsOf(Op::Restore, Fs::Exchange, Refusal::None));
  auto killPoint = [&](const std::map<std::string, int>& counted) {
    auto it = counted.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, counted.size() - 1)(random));
    return KillAt(it->first, std::uniform_int_distribution<int>(1, it->second)(random), Fs::Exchange);
  };
  Scene scene;
  enum Step { Ok, FailsRollback, FailsKept, Restores, InstallCut, RestoreCut, Steps };
  const char* names[] = {
      "install",    "install failing, rolled back", "install failing, kept", "restore", "install cut",
      "restore cut"};
  std::string steps;
  bool failed = false;
  for (int i = 0; i < 30; ++i) {
    const int step = std::uniform_int_distribution<int>(0, Steps - 1)(random);
    // A server retries a task that failed: the same set again half the time
    // after a failure, a quarter of the time otherwise; else a new one.
    const bool again = std::uniform_int_distribution<int>(0, failed ? 1 : 3)(random) == 0;
    if (!again) scene.Put(SelfSignedPem("k.test"));
    failed = step == FailsRollback || step == FailsKept;
    steps += std::string(i == 0 ? "" : ", ") + names[step] + (again ? " (the same set)" : "");
    SCOPED_TRACE("steps: " + steps);
    scene.Configure(Refusal::None, step != FailsKept);
    if (failed) {
      WriteFile(scene.www / "fail", "");
    } else {
      fs::remove(scene.www / "fail");
    }
    switch (step) {
      case Ok:
      case FailsRollback:
      case FailsKept:
        scene.Run(Op::Install, "");
        break;
      case Restores:
        scene.Run(Op::Restore, "");
        break;
      case InstallCut:
        scene.Run(Op::Install, killPoint(install));
        break;
      case RestoreCut:
        scene.Run(Op::Restore, killPoint(restore));
        break;
    }
    scene.Start("");  // the next start: the recovery of a cut step
    const fs::path d = scene.data();
    const std::set<std::string> certs = {ReadFile(d / "certificates/k.test_1/cert/cert.pem"),
                                         fs::exists(d / "certificates/k.test_1/backup/cert.pem")
                                             ? ReadFile(d / "certificates/k.test_1/backup/cert.pem")
                                             : ""};
    const std::set<std::string> keys = {ReadFile(d / "private/k.test_1/new/key.key"),
                                        fs::exists(d / "private/k.test_1/backup/key.key")
                                            ? ReadFile(d / "private/k.test_1/backup/key.key")
                                            : ""};
    ASSERT_TRUE(Matches(scene.www / "cert.pem", scene.www / "key.pem")) << scene.agent().Stdout();
    ASSERT_TRUE(certs.contains(ReadFile(scene.www / "cert.pem"))) << "the certificate served is not stored\n"
                                                                  << scene.agent().Stdout();
    ASSERT_TRUE(keys.contains(ReadFile(scene.www / "key.pem"))) << "the key served is not stored";
  }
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
  scene.Start("");
  ASSERT_TRUE(scene.server.WaitForRequests("/task/" + std::to_string(task) + "/report", 1, 60s))
      << scene.agent().Stdout();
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

}  // namespace
}  // namespace quendril::testing

// What the built agent does at its next start with what a stop, a kill or a
// neighbour left under data/: a record is followed only as far as the
// configuration and the store's layout derive what it names, one cut short is
// acted on all the same, a target cut in its test or its reload is finished,
// and the store keeps what the target serves, retried or restored.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <memory>
#include <thread>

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

// Every file under `dir` with its content.
std::map<std::string, std::string> Files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? ReadFile(e.path()) : "/";
  }
  return out;
}

struct stat StatOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

// An agent's base directory with one apache target over www/ for
// certificate 1, stored as two installations leave it (B live and served,
// A the backup), and the server; each start a process of its own, with its
// standard output the journal's stream.
class Host {
 public:
  // `settings`: more lines of the target's config, "{www}" standing for its folder.
  explicit Host(std::string settings = "") {
    for (size_t at; (at = settings.find("{www}")) != std::string::npos;) settings.replace(at, 5, www.str());
    fs::create_directories(base_ / "config");
    fs::copy_file(AgentUnderTest(), base_ / "quendril-agent");
    fs::permissions(base_ / "quendril-agent", fs::perms::owner_all);
    agent_ = std::make_unique<Agent>(base_ / "quendril-agent", Agent::InPlace{});
    agent_->WriteEnv("API_URL=" + server.BaseUrl() +
                     "\nAPI_TOKEN=agent-token\nORG=O\nCOUNTRY=ES\nSTATE=M\nLOCALITY=M\n");
    agent_->WriteCertificatesYaml(
        "certificates:\n  - id: 1\n    installations:\n      - id: web\n"
        "        type: apache\n        config:\n          cert_path: " +
        (www / "cert.pem").string() + "\n          chain_path: " + (www / "chain.pem").string() +
        "\n          key_path: " + (www / "key.pem").string() + "\n" + settings);
    a = SelfSignedPem("k.test");
    b = SelfSignedPem("k.test");
    Store("cert", "new", b);
    Store("backup", "backup", a);
    fs::permissions(data(), fs::perms::owner_all);
    Serve(b);
  }

  void Store(const std::string& set, const std::string& keySet, const PemPair& p) {
    for (const char* f : {"cert.pem", "chain.pem", "fullchain.pem"}) {
      WriteFile(data() / "certificates/k.test_1" / set / f, p.cert);
    }
    WriteFile(data() / "private/k.test_1" / keySet / "key.key", p.key, 0600);
  }
  void Serve(const PemPair& p) {
    WriteFile(www / "cert.pem", p.cert);
    WriteFile(www / "chain.pem", p.cert);
    WriteFile(www / "key.pem", p.key, 0600);
  }
  // What the server sends for certificate 1, with or without its key.
  void Put(const PemPair& p, bool withKey = true) {
    nlohmann::json files = {{"cert", p.cert}, {"chain", p.cert}, {"fullchain", p.cert}};
    if (withKey) files["privkey"] = p.key;
    server.PutCertificate({{"id", 1}, {"common_name", "k.test"}, {"files", files}});
  }

  // Starts the agent; with a task queued, until it is reported, else until
  // the first poll (the recovery and the kept reports come before it).
  void Start(int64_t task = 0) {
    agent_ = std::make_unique<Agent>(base_ / "quendril-agent", Agent::InPlace{});
    WriteFile(agent_->StdoutFile(), "");
    agent_->Start({{"JOURNAL_STREAM", StreamId(agent_->StdoutFile())}});
    if (task != 0) {
      EXPECT_TRUE(server.WaitForRequests("/task/" + std::to_string(task) + "/report", 1, 60s)) << Journal();
    } else {
      EXPECT_TRUE(agent_->WaitForOutput("No tasks available", 60s)) << Journal();
    }
    Stop();
  }
  // Stops it as its service manager does.
  void Stop() {
    ::kill(-agent_->Pid(), SIGTERM);
    agent_->Wait(10s);
  }
  // Starts it with task `task` queued and stops it once the task's report
  // has reached the server, before the server answers it.
  void StopWhenArrived(int64_t task) {
    agent_ = std::make_unique<Agent>(base_ / "quendril-agent", Agent::InPlace{});
    WriteFile(agent_->StdoutFile(), "");
    agent_->Start({{"JOURNAL_STREAM", StreamId(agent_->StdoutFile())}});
    EXPECT_TRUE(server.WaitForRequests("/task/" + std::to_string(task) + "/report", 1, 60s, true))
        << Journal();
    Stop();
  }
  // Starts it with a task queued and stops it once `cut` (a file the
  // target's command makes) appears: a stop while that command runs.
  int64_t StopWhen(const std::string& type, const fs::path& cut) {
    const int64_t task = server.AddTask(1, type);
    agent_ = std::make_unique<Agent>(base_ / "quendril-agent", Agent::InPlace{});
    agent_->Start();
    for (auto deadline = std::chrono::steady_clock::now() + 60s; !fs::exists(cut);) {
      if (std::chrono::steady_clock::now() > deadline || agent_->Wait(std::chrono::milliseconds(20))) {
        ADD_FAILURE() << cut << " never appeared\n" << agent_->Stdout();
        break;
      }
    }
    Stop();
    return task;
  }
  nlohmann::json Install() {
    const int64_t task = server.AddTask(1, "CERT_INSTALL");
    Start(task);
    return ReportOf(task);
  }
  nlohmann::json ReportOf(int64_t task) {
    auto r = server.Requests("/task/" + std::to_string(task) + "/report");
    EXPECT_EQ(r.size(), 1u) << "task " << task << " not reported once";
    return r.empty() ? nlohmann::json() : nlohmann::json::parse(std::string(r.back()["body"]));
  }
  ProgramResult Command(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {(base_ / "quendril-agent").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
  }
  std::string Journal() const { return agent_->Stdout() + agent_->Stderr(); }
  fs::path data() const { return base_ / "data"; }
  fs::path base() const { return base_; }

  DevServer server;
  TempDir www;
  PemPair a, b;

 private:
  TempDir dir_;
  fs::path base_ = dir_.path() / "agent";
  std::unique_ptr<Agent> agent_;
};

// A record planted under data/, naming a folder outside data/ and the
// targets (with that folder's own device and inode, so the identity checks
// pass, and no content sum, so none is made): the next start moves, removes
// and sweeps nothing there, and says at error priority that it did not follow
// it.
TEST(PlantedRecordTest, NothingOutsideWhatTheAgentMakesIsTouched) {
  struct Row {
    const char* name;
    // The record, given the victim folder.
    std::function<nlohmann::json(const fs::path& outside, const fs::path& www)> record;
  };
  auto dirOf = [](const fs::path& dir) {
    const struct stat st = StatOf(dir);
    return nlohmann::json{{"dir", dir.string()}, {"dir_dev", st.st_dev}, {"dir_ino", st.st_ino}};
  };
  // A target file of `dir` whose previous file is `kept`, recognised by its own identities.
  auto file = [&](const fs::path& dir, const std::string& name, const std::string& kept,
                  const fs::path& keptAt) {
    nlohmann::json f = dirOf(dir);
    const struct stat st = StatOf(keptAt);
    f.update({{"destination", (dir / name).string()},
              {"name", name},
              {"temp", ".x.0000000000000000.tmp"},
              {"kept", kept},
              {"new_ino", 0},
              {"had_old", true},
              {"old_dev", st.st_dev},
              {"old_ino", st.st_ino},
              {"old_size", st.st_size},
              {"old_sum", ""}});
    return f;
  };
  auto task = [](const std::string& operation, nlohmann::json more) {
    nlohmann::json r = {{"operation", operation},
                        {"task_id", 5},
                        {"dir_name", "k.test_1"},
                        {"sets", nlohmann::json::array()},
                        {"targets", nlohmann::json::array()}};
    r.update(more);
    return r;
  };
  auto target = [](const std::string& phase, nlohmann::json files) {
    return nlohmann::json{
        {"targets", {{{"target", "web"}, {"type", "apache"}, {"phase", phase}, {"files", files}}}}};
  };
  const Row rows[] = {
      {"moves: a folder outside renamed into the store",
       [&](const fs::path& outside, const fs::path&) {
         return task(
             "CERT_INSTALL",
             {{"moves", {{{"from", (outside / "backup").string()}, {"to", (outside / "moved").string()}}}}});
       }},
      {"kept: the previous file another one of the folder",
       [&](const fs::path& outside, const fs::path&) {
         return task("CERT_INSTALL",
                     target("restoring", {file(outside, "passwd", "passwd-", outside / "passwd-")}));
       }},
      {"..: the previous file's name leading out of a target's folder",
       [&](const fs::path& outside, const fs::path& www) {
         return task("CERT_INSTALL", target("restoring", {file(www, "cert.pem",
                                                               fs::relative(outside / "shadow", www).string(),
                                                               outside / "shadow")}));
       }},
      {"temp: fresh files swept in another folder",
       [&](const fs::path& outside, const fs::path&) {
         nlohmann::json f = dirOf(outside);
         f.update({{"destination", (outside / "passwd").string()}, {"name", "passwd"}});
         return task("CERT_INSTALL", target("preparing", {f}));
       }},
      {"restoring: a new file with no previous one removed",
       [&](const fs::path& outside, const fs::path&) {
         nlohmann::json f = file(outside, "shadow", "", outside / "shadow");
         f["had_old"] = false;
         f["new_ino"] = StatOf(outside / "shadow").st_ino;
         return task("CERT_INSTALL", target("restoring", {f}));
       }},
      {"the sweep: a previous file removed once the new one stands",
       [&](const fs::path& outside, const fs::path&) {
         return task("CERT_INSTALL",
                     target("placing", {file(outside, "passwd", "shadow", outside / "shadow")}));
       }},
      {"sets: a set put live with the backup beside it removed",
       [&](const fs::path& outside, const fs::path&) {
         return task("CERT_INSTALL", {{"sets",
                                       {{{"dir", outside.string()},
                                         {"live", "x"},
                                         {"pending", "pend"},
                                         {"new_ino", StatOf(outside / "pend").st_ino},
                                         {"former_ino", StatOf(outside / "x").st_ino},
                                         {"into_live", false}}}}});
       }},
      {"CSR undo: a CSR update's sets set aside",
       [&](const fs::path& outside, const fs::path&) {
         return task("CSR_UPDATE", {{"sets",
                                     {{{"dir", outside.string()},
                                       {"live", "x"},
                                       {"pending", "pend"},
                                       {"new_ino", StatOf(outside / "pend").st_ino},
                                       {"former_ino", StatOf(outside / "x").st_ino},
                                       {"into_live", false}}}}});
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Host host;
    TempDir outside;
    WriteFile(outside / "shadow", "SHADOW\n");
    WriteFile(outside / "passwd", "PASSWD\n");
    WriteFile(outside / "passwd-", "OLD PASSWD\n");
    WriteFile(outside / ".passwd.0123456789abcdef.tmp", "SOMEONE'S\n");
    WriteFile(outside / "backup/kept", "KEPT\n");
    WriteFile(outside / "x/live", "LIVE\n");
    WriteFile(outside / "pend/pending", "PENDING\n");
    const auto before = Files(outside.path());
    const auto served = Files(host.www.path());
    const nlohmann::json record = row.record(outside.path(), host.www.path());
    // One line, as a record of the version before has it (and as it reads it).
    WriteFile(host.data() / ".intent.json", record.dump() + "\n", 0600);
    host.Start();
    EXPECT_EQ(Files(outside.path()), before) << host.Journal();
    EXPECT_EQ(Files(host.www.path()), served) << host.Journal();
    const std::string journal = host.Journal();
    EXPECT_TRUE(journal.find("<3>" + std::string(record["operation"]) +
                             " task 5: its record was not followed, and nothing it names was moved: ") !=
                std::string::npos)
        << journal;
    EXPECT_EQ(Hidden(host.data()), std::vector<std::string>{});
  }
}

// data/ given to a service user, with that user's record: root's restore
// does not read it, moves nothing, and says why.
TEST(PlantedRecordTest, AServiceUsersRecordIsNotFollowedByRootsRestore) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving data/ to another user needs root";
  Host host;
  TempDir hidden;  // a folder the service user cannot list
  fs::permissions(hidden.path(), fs::perms::owner_all);
  WriteFile(hidden / "secret", "SECRET\n");
  const struct stat dir = StatOf(hidden.path()), kept = StatOf(hidden / "secret");
  const nlohmann::json record = {{"operation", "CERT_INSTALL"},
                                 {"task_id", 5},
                                 {"dir_name", "k.test_1"},
                                 {"sets", nlohmann::json::array()},
                                 {"targets",
                                  {{{"target", "web"},
                                    {"type", "apache"},
                                    {"phase", "restoring"},
                                    {"files",
                                     {{{"destination", (hidden / "secret").string()},
                                       {"dir", hidden.str()},
                                       {"dir_dev", dir.st_dev},
                                       {"dir_ino", dir.st_ino},
                                       {"name", "secret"},
                                       {"temp", ""},
                                       {"kept", ""},
                                       {"new_ino", kept.st_ino},
                                       {"had_old", false}}}}}}}};
  WriteFile(host.data() / ".intent.json", record.dump() + "\n", 0600);
  for (const auto& e : fs::recursive_directory_iterator(host.data()))
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(host.data().c_str(), 65534, 65534), 0);
  const ProgramResult restored = host.Command({"restore", "1"});
  EXPECT_TRUE(fs::exists(hidden / "secret")) << restored.output;
  EXPECT_NE(restored.output.find("is owned by uid 65534, not by the agent's user"), std::string::npos)
      << restored.output;
  EXPECT_NE(restored.status, 0) << restored.output;
  EXPECT_EQ(ReadFile(host.www / "cert.pem"), host.b.cert)
      << "restore went ahead in a data/ that is not its own";
}

// A record cut short after a stop during the reload: the cut task is still
// reported, the target is back to one pair with no hidden file (the previous
// files, reloaded), and `status` shows the problem until an installation
// succeeds.
TEST(TruncatedRecordTest, TheCutTaskIsReportedAndNothingIsLeftBehind) {
  Host host(
      "          reload: \"touch '{www}/reloading'; while [ ! -e '{www}/go' ] && [ -d '{www}' ]; do sleep "
      "0.05; done; echo r "
      ">> "
      "'{www}/reloads'\"\n");
  host.Put(SelfSignedPem("k.test"));
  const int64_t task = host.StopWhen("CERT_INSTALL", host.www / "reloading");
  const std::string whole = ReadFile(host.data() / ".intent.json");
  ASSERT_FALSE(Hidden(host.www.path()).empty()) << "the stop left nothing to recover";
  WriteFile(host.data() / ".intent.json", whole.substr(0, whole.size() / 2), 0600);
  WriteFile(host.www / "go", "");
  fs::remove(host.www / "reloading");
  host.Start();
  const nlohmann::json cut = host.ReportOf(task);
  EXPECT_EQ(cut["status"], "failed");
  EXPECT_TRUE(std::string(cut["report"]["error"])
                  .starts_with("interrupted by a stop; its record could not be followed"))
      << cut.dump();
  EXPECT_EQ(ReadFile(host.www / "cert.pem"), host.b.cert) << "the previous files are not back";
  EXPECT_TRUE(Matches(host.www / "cert.pem", host.www / "key.pem"));
  EXPECT_EQ(Hidden(host.www.path()), std::vector<std::string>{});
  EXPECT_EQ(Hidden(host.data()), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(host.www / "reloads")) << "the previous files went back without a reload";
  // (The test's certificates expire within days: status exits 1 for that
  // too, so what it says of the target is what is looked at.)
  const ProgramResult status = host.Command({"status"});
  EXPECT_NE(status.status, 0) << status.output;
  EXPECT_NE(status.output.find("target   web (apache): interrupted"), std::string::npos) << status.output;
  // Until an installation succeeds.
  host.Put(SelfSignedPem("k.test"));
  EXPECT_EQ(host.Install()["status"], "completed");
  const ProgramResult after = host.Command({"status"});
  EXPECT_NE(after.output.find("target   web (apache): installed"), std::string::npos) << after.output;
  EXPECT_EQ(after.output.find("interrupted"), std::string::npos) << after.output;
}

// A stop while the target's test or reload runs: the next start runs them
// again, with rollback as configured, and reports the outcome. Undisturbed,
// the refused installation puts the previous files back; stopped, it does
// the same at the next start. (The command the stop left runs on, as a
// stop leaves commands; it ends once its folder is gone.)
TEST(StopDuringTheTargetsCommandsTest, TheNextStartFinishesThem) {
  struct Row {
    const char* name;
    std::string settings;
    bool newServed;  // the target serves the new pair afterwards
    std::string says;
  };
  const Row rows[] = {
      {"a test that refuses",
       "          reload: \"echo r >> '{www}/reloads'\"\n          rollback: \"true\"\n"
       "          test: \"touch '{www}/running'; while [ ! -e '{www}/go' ] && [ -d '{www}' ]; do sleep 0.05; "
       "done; exit 1\"\n",
       false,
       "web (apache): Apache install failed at the next start: apache configuration test failed: exit status "
       "1; "
       "previous files restored; the reload was not run"},
      {"a reload",
       "          reload: \"touch '{www}/running'; while [ ! -e '{www}/go' ] && [ -d '{www}' ]; do sleep "
       "0.05; done; echo r >> "
       "'{www}/reloads'\"\n",
       true, "web (apache): new files kept; reloaded at the next start"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Host host(row.settings);
    const PemPair next = SelfSignedPem("k.test");
    host.Put(next);
    const int64_t task = host.StopWhen("CERT_INSTALL", host.www / "running");
    WriteFile(host.www / "go", "");
    host.Start();
    const nlohmann::json cut = host.ReportOf(task);
    EXPECT_EQ(cut["status"], "failed");
    EXPECT_EQ(cut["report"]["error"],
              "interrupted by a stop; at the next start: the new sets are live, each whole (the sets they "
              "replaced are "
              "the backup); " +
                  row.says);
    EXPECT_EQ(ReadFile(host.www / "cert.pem"), row.newServed ? next.cert : host.b.cert);
    EXPECT_TRUE(Matches(host.www / "cert.pem", host.www / "key.pem"));
    EXPECT_EQ(Hidden(host.www.path()), std::vector<std::string>{});
    EXPECT_EQ(fs::exists(host.www / "reloads"), row.newServed) << "the reload ran for files it was not for";
  }
}

// The server retries an installation whose reload fails, with rollback: the
// target serves the previous set throughout, and it stays stored with its
// key, so that `restore` brings it back rather than swapping the new set
// with itself.
TEST(RetriedRollbackTest, TheSetTheTargetServesStaysStored) {
  Host host(
      "          reload: \"[ ! -e '{www}/fail' ] && echo r >> '{www}/reloads'\"\n          rollback: "
      "\"true\"\n");
  WriteFile(host.www / "fail", "");
  const PemPair c = SelfSignedPem("k.test");
  host.Put(c);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    EXPECT_EQ(host.Install()["status"], "failed");
    EXPECT_EQ(ReadFile(host.www / "cert.pem"), host.b.cert);
    EXPECT_EQ(ReadFile(host.data() / "certificates/k.test_1/cert/cert.pem"), c.cert);
    EXPECT_EQ(ReadFile(host.data() / "certificates/k.test_1/backup/cert.pem"), host.b.cert);
    EXPECT_EQ(ReadFile(host.data() / "private/k.test_1/backup/key.key"), host.b.key);
  }
  // Another set that fails the same way: the served one stays all the same.
  host.Put(SelfSignedPem("k.test"));
  EXPECT_EQ(host.Install()["status"], "failed");
  EXPECT_EQ(ReadFile(host.data() / "certificates/k.test_1/backup/cert.pem"), host.b.cert);
  EXPECT_EQ(ReadFile(host.data() / "private/k.test_1/backup/key.key"), host.b.key);
  fs::remove(host.www / "fail");
  const ProgramResult restored = host.Command({"restore", "1"});
  EXPECT_EQ(restored.status, 0) << restored.output;
  EXPECT_EQ(ReadFile(host.www / "cert.pem"), host.b.cert);
  EXPECT_TRUE(Matches(host.www / "cert.pem", host.www / "key.pem"));
}

// After a restore put the previous set back with its key, the server's next
// installation of the certificate it issued for the other key (no key sent:
// the host keeps it) finds that key among the two and installs.
TEST(RestoreThenInstallTest, TheKeyOfTheCertificateIsFoundInTheBackup) {
  Host host("          reload: \"echo r >> '{www}/reloads'\"\n");
  EXPECT_EQ(host.Command({"restore", "1"}).status, 0);
  ASSERT_EQ(ReadFile(host.www / "cert.pem"), host.a.cert);
  host.Put(host.b, false);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE("installation " + std::to_string(attempt));
    const nlohmann::json report = host.Install();
    EXPECT_EQ(report["status"], "completed") << report.dump();
    EXPECT_EQ(ReadFile(host.www / "cert.pem"), host.b.cert);
    EXPECT_EQ(ReadFile(host.www / "key.pem"), host.b.key);
    EXPECT_TRUE(Matches(host.data() / "certificates/k.test_1/cert/cert.pem",
                        host.data() / "private/k.test_1/new/key.key"));
  }
  EXPECT_EQ(ReadFile(host.data() / "private/k.test_1/backup/key.key"), host.a.key) << "a key was lost";
}

// A report is sent once, as the server expects (it hands out again a task
// whose report it lost): one that reached no server is not sent again, before
// the next poll or at the next start. The copy kept under data/ stands in
// only for a sending that a stop or a kill cut: that one goes at the next
// start, once.
TEST(KeptReportTest, AReportIsSentOnceAndOneAStopCutAtTheNextStart) {
  Host host("          reload: \"true\"\n");
  host.Put(SelfSignedPem("k.test"));
  const std::string reportPath = "/task/[0-9]+/report";
  host.server.AddFault({.path = reportPath, .count = 1000, .drop = true});
  const int64_t first = host.server.AddTask(1, "CERT_INSTALL");
  const std::string firstPath = "/task/" + std::to_string(first) + "/report";
  // Until the poll after the task, which comes after its report's sending.
  host.Start();
  const size_t tries = host.server.Requests(firstPath).size();
  ASSERT_GE(tries, 1u) << host.Journal();
  for (const auto& r : host.server.Requests(firstPath)) EXPECT_TRUE(r["status"].is_null()) << r.dump();
  EXPECT_TRUE(fs::is_empty(host.data() / "reports"));
  host.server.ClearFaults();
  host.Start();
  EXPECT_EQ(host.server.Requests(firstPath).size(), tries) << "a report the server lost was sent again";

  // Still unanswered when the stop comes, which waits 5 s for it: kept, and
  // sent at the next start.
  host.server.AddFault({.path = reportPath, .count = 1, .delayMs = 8000});
  host.Put(SelfSignedPem("k.test"));
  const int64_t second = host.server.AddTask(1, "CERT_INSTALL");
  const std::string secondPath = "/task/" + std::to_string(second) + "/report";
  host.StopWhenArrived(second);
  EXPECT_NE(host.Journal().find("A report is still on its way as the agent stops"), std::string::npos)
      << host.Journal();
  EXPECT_TRUE(fs::exists(host.data() / ("reports/" + std::to_string(second) + ".json")));
  // The server ends the delayed exchange before its record is cleared.
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       host.server.Requests(secondPath).at(0)["status"].is_null();) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the delayed report never ended";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  host.server.ClearRequests();
  host.Start();
  EXPECT_EQ(host.server.Requests(secondPath).size(), 1u) << host.Journal();
  EXPECT_TRUE(fs::is_empty(host.data() / "reports"));
  EXPECT_EQ(host.ReportOf(second)["status"], "completed");
}

}  // namespace
}  // namespace quendril::testing

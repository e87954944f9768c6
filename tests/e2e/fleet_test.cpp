// What an operator of many hosts builds on: status as a monitoring check, the
// record of each target's last installation, metrics for a textfile collector
// (status --prometheus and the running agent's METRICS_FILE), and restore.
// Everything through the built agent, with certificates made by the real openssl.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <ctime>
#include <regex>
#include <thread>

#include "tests/support/e2e.hpp"

namespace quendril::testing {
namespace {

namespace fs = std::filesystem;

// The agent copied into `agent`'s base directory, run again with `args`.
ProgramResult Again(const Agent& agent, std::vector<std::string> args) {
  args.insert(args.begin(), (agent.BaseDir() / "quendril-agent").string());
  return RunProgram(args, 60s);
}

// openssl's form of a time `days` from now: 20270316050400Z.
std::string DaysFromNow(int days) {
  std::time_t t = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &tm));
}

struct Pair {
  std::string cert, key;
};

// A key and a self-signed certificate for `cn`, valid from `start` to `end`
// (openssl's form). `openssl ca` takes dates in the past, which req -x509 does not.
Pair Issued(const fs::path& dir, const std::string& cn, const std::string& start, const std::string& end) {
  fs::create_directories(dir);
  WriteFile(dir / "ca.cnf",
            "[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\nnew_certs_dir = .\ndefault_md = sha256\n"
            "policy = p\nserial = serial\nunique_subject = no\n[p]\ncommonName = supplied\n");
  WriteFile(dir / "index.txt", "");
  WriteFile(dir / "serial", "1000\n");
  auto run = [&](std::vector<std::string> args) {
    // openssl ca finds its database by names relative to the working directory.
    std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec openssl \"$@\"", dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramResult r = RunProgram(argv, 60s);
    EXPECT_EQ(r.status, 0) << r.output;
  };
  run({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       cn + ".key", "-out", cn + ".csr", "-subj", "/CN=" + cn});
  run({"ca", "-batch", "-config", "ca.cnf", "-selfsign", "-keyfile", cn + ".key", "-in", cn + ".csr", "-out",
       cn + ".pem", "-startdate", start, "-enddate", end, "-notext"});
  return {ReadFile(dir / (cn + ".pem")), ReadFile(dir / (cn + ".key"))};
}

// Lays out a stored set for certificate `id` as an installation task leaves it.
void Store(const Agent& agent, const std::string& cn, int id, const Pair& pair) {
  const std::string name = cn + "_" + std::to_string(id);
  WriteFile(agent.BaseDir() / "data/certificates" / name / "cert/cert.pem", pair.cert, 0600);
  WriteFile(agent.BaseDir() / "data/certificates" / name / "cert/fullchain.pem", pair.cert, 0600);
  WriteFile(agent.BaseDir() / "data/private" / name / "new/key.key", pair.key, 0600);
}

// A CSR_UPDATE and then a CERT_INSTALL for certificate `id`, carried out by the
// agent installed in `home`'s base directory, which is stopped afterwards;
// gives the install task's id.
int64_t IssueAndInstall(DevServer& server, const Agent& home, int64_t id, const std::string& cn) {
  Agent agent(home.BaseDir() / "quendril-agent", Agent::InPlace{});
  server.PutCertificate({{"id", id}, {"common_name", cn}, {"status", "PENDING"}});
  const size_t before = server.Requests("/task/[0-9]+/report").size();
  server.AddTask(id, "CSR_UPDATE");
  const int64_t install = server.AddTask(id, "CERT_INSTALL");
  agent.WriteEnv("API_URL=" + server.BaseUrl() + "\nAPI_TOKEN=agent-token\n");
  agent.Start();
  EXPECT_TRUE(server.WaitForRequests("/task/[0-9]+/report", before + 2, 60s))
      << agent.Stdout() << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);
  return install;
}

// Runs promtool's check of the metrics text in `file`; its findings, empty when sound.
std::string Promtool(const fs::path& file) {
  ProgramResult r = RunProgram({"sh", "-c", "promtool check metrics < \"$0\"", file.string()}, 60s);
  EXPECT_EQ(r.status, 0) << "promtool (Debian's prometheus package) must be installed: " << r.output;
  return r.output;
}

TEST(StatusExitTest, ExitStatusForEachKindOfProblem) {
  TempDir made, www;
  const Pair sound = Issued(made / "sound", "sound.example", DaysFromNow(-1), DaysFromNow(60));
  const Pair expiring = Issued(made / "soon", "soon.example", DaysFromNow(-1), DaysFromNow(5));
  const Pair expired = Issued(made / "old", "old.example", "20200101000000Z", "20200201000000Z");
  const Pair other = Issued(made / "other", "other.example", DaysFromNow(-1), DaysFromNow(60));
  const std::string w = www.str();
  const std::string apacheTarget =
      "certificates:\n  - id: 1\n    installations:\n"
      "      - {id: web, type: apache, config: {fullchain_path: " +
      w + "/full.pem, key_path: " + w + "/key.pem, reload: 'true'}}\n";
  const std::string iisTarget =
      "certificates:\n  - id: 1\n    installations:\n      - {id: portal, type: iis, config: {site: S}}\n";
  auto record = [](bool ok) {
    return std::string(
               R"({"targets":[{"target":"portal","last":{"at":"2026-12-01T10:00:00Z","task_id":7,"ok":)") +
           (ok ? "true" : "false") + R"(,"message":"","duration_ms":5,"output":""}}]})";
  };

  struct Case {
    const char* name;
    std::optional<Pair> stored;  // as certificate 1, sound.example_1
    std::string yaml;
    std::optional<std::string> full, key;  // the apache target's files
    std::vector<std::string> args;
    int status;
    std::string installs{};  // data/installs/sound.example_1.json
    std::string certPem{};   // replaces the stored cert.pem
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, "certificates: []\n", {}, {}, {}, 0},
      {"sound and installed", sound, apacheTarget, sound.cert, sound.key, {}, 0},
      {"sound, as JSON", sound, apacheTarget, sound.cert, sound.key, {"--json"}, 0},
      {"sound, as metrics", sound, apacheTarget, sound.cert, sound.key, {"--prometheus"}, 0},
      {"expires in 5 days", expiring, iisTarget, {}, {}, {}, 1},
      {"expires in 5 days, window of 3", expiring, iisTarget, {}, {}, {"--warn-days", "3"}, 0},
      {"expires in 5 days, window of 10", expiring, iisTarget, {}, {}, {"--warn-days=10"}, 1},
      {"sound, window of 90", sound, iisTarget, {}, {}, {"--warn-days", "90"}, 1},
      {"expired", expired, iisTarget, {}, {}, {}, 1},
      {"expired, window of 0", expired, iisTarget, {}, {}, {"--warn-days", "0"}, 1},
      {"key does not match", Pair{sound.cert, other.key}, iisTarget, {}, {}, {}, 1},
      {"target differs", sound, apacheTarget, sound.cert + "\n", sound.key, {}, 1},
      {"target missing", sound, apacheTarget, std::nullopt, sound.key, {}, 1},
      {"target of a kind status cannot judge", sound, iisTarget, {}, {}, {}, 0},
      {"last installation succeeded", sound, iisTarget, {}, {}, {}, 0, record(true)},
      {"last installation failed", sound, iisTarget, {}, {}, {}, 1, record(false)},
      {"last installation failed, as metrics", sound, iisTarget, {}, {}, {"--prometheus"}, 1, record(false)},
      {"record that cannot be read", sound, iisTarget, {}, {}, {}, 1, "{not json"},
      {"stored certificate unreadable", sound, iisTarget, {}, {}, {"--json"}, 1, "", "garbage\n"},
      {"targets unreadable", sound, "certificates: [\n", {}, {}, {}, 1},
      {"window not a number", sound, iisTarget, {}, {}, {"--warn-days", "two"}, 2},
      {"window missing", sound, iisTarget, {}, {}, {"--warn-days"}, 2},
      {"unknown option", sound, iisTarget, {}, {}, {"--xml"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent;
    fs::remove(www / "full.pem");
    fs::remove(www / "key.pem");
    agent.WriteCertificatesYaml(c.yaml);
    if (c.stored) Store(agent, "sound.example", 1, *c.stored);
    if (!c.certPem.empty()) {
      WriteFile(agent.BaseDir() / "data/certificates/sound.example_1/cert/cert.pem", c.certPem, 0600);
    }
    if (c.full) WriteFile(www / "full.pem", *c.full, 0644);
    if (c.key) WriteFile(www / "key.pem", *c.key, 0600);
    if (!c.installs.empty())
      WriteFile(agent.BaseDir() / "data/installs/sound.example_1.json", c.installs, 0600);
    std::vector<std::string> args = {"status"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramResult r = Again(agent, args);
    EXPECT_EQ(r.status, c.status) << r.output;
    if (!c.certPem.empty()) {
      // Still shown, with the reason, and told on standard error as before.
      EXPECT_NE(r.output.find(R"({"certificates":[{"id":1,"common_name":"","serial":"","not_after":"",)"),
                std::string::npos)
          << r.output;
      EXPECT_NE(r.output.find(R"("error":"/)"), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("status: " + agent.BaseDir().string() +
                              "/data/certificates/sound.example_1/cert/"
                              "cert.pem: "),
                std::string::npos)
          << r.output;
    }
    if (c.args == std::vector<std::string>{"--prometheus"}) {
      WriteFile(made / "metrics.prom", r.output);
      EXPECT_EQ(Promtool(made / "metrics.prom"), "");
    }
  }
}

// The first character that a terminal must not get raw (C0 controls but the
// line break, DEL, C1 controls, the bidi characters), described; "" when none.
std::string RawControl(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    const unsigned char third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
    if ((c < 0x20 && c != '\n') || c == 0x7f || (c == 0xc2 && next >= 0x80 && next <= 0x9f) ||
        (c == 0xe2 && next == 0x80 && third >= 0xaa && third <= 0xae) ||
        (c == 0xe2 && next == 0x81 && third >= 0xa6 && third <= 0xa9)) {
      return "byte " + std::to_string(c) + " at " + std::to_string(i);
    }
  }
  return "";
}

// A common name that would retitle and clear the terminal, start a sequence
// with U+009B, turn the text around and hide a DEL: status --prometheus and
// status --json show it escaped, promtool still accepts the metrics and the
// JSON still gives the name as it is.
TEST(StatusOutputTest, ControlAndBidiCharactersInACommonNameAreEscaped) {
  TempDir made;
  Agent agent;
  const std::string cn =
      "evil\x1b]0;pwned\x07\x1b[2J\xc2\x9b"
      "31m\xe2\x80\xae"
      "example\x7f.test";
  ProgramResult issued =
      RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", (made / "key.pem").string(), "-out", (made / "cert.pem").string(), "-days", "30",
                  "-utf8", "-subj", "/CN=" + cn});
  ASSERT_EQ(issued.status, 0) << issued.output;
  Store(agent, "evil.test", 1, {ReadFile(made / "cert.pem"), ReadFile(made / "key.pem")});
  agent.WriteCertificatesYaml(
      "certificates:\n  - id: 1\n    installations:\n"
      "      - {id: portal, type: iis, config: {site: S}}\n");

  const ProgramResult prom = Again(agent, {"status", "--prometheus"});
  EXPECT_EQ(prom.status, 0) << prom.output;
  EXPECT_EQ(RawControl(prom.output), "") << prom.output;
  EXPECT_NE(
      prom.output.find(
          R"(quendril_certificate_key_matches{id="1",common_name="evil\\x1b]0;pwned\\a\\x1b[2J\\u009b31m\\u202eexample\\x7f.test"} 1)"),
      std::string::npos)
      << prom.output;
  WriteFile(made / "status.prom", prom.output);
  EXPECT_EQ(Promtool(made / "status.prom"), "");

  const ProgramResult json = Again(agent, {"status", "--json"});
  EXPECT_EQ(json.status, 0) << json.output;
  EXPECT_EQ(RawControl(json.output), "") << json.output;
  EXPECT_NE(json.output.find(
                R"("common_name":"evil\u001b]0;pwned\u0007\u001b[2J\u009b31m\u202eexample\u007f.test")"),
            std::string::npos)
      << json.output;
  ASSERT_TRUE(nlohmann::json::accept(json.output)) << json.output;
  EXPECT_EQ(nlohmann::json::parse(json.output)["certificates"][0]["common_name"], cn);
}

// A reload that fails: its output is kept on the host, shown by status as text
// and JSON, while the report to the server is unchanged.
TEST(LastInstallTest, AFailingReloadsOutputIsShownByStatus) {
  DevServer server;
  TempDir www;
  Agent agent;
  const std::string w = www.str();
  agent.WriteCertificatesYaml(
      "certificates:\n  - id: 3\n    installations:\n"
      "      - {id: good, type: bundle, config: {path: " +
      w +
      "/good.pem, reload: 'echo reloaded fine'}}\n"
      "      - id: bad\n        type: apache\n        config:\n"
      "          fullchain_path: " +
      w + "/full.pem\n          key_path: " + w +
      "/key.pem\n"
      "          reload: \"echo 'AH00526: Syntax error on line 7'; echo 'to stderr' >&2; exit 1\"\n");
  const int64_t task = IssueAndInstall(server, agent, 3, "mail.example");
  auto reports = server.Requests("/task/" + std::to_string(task) + "/report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(std::string(reports[0]["body"])
                .find(R"("message":"Apache install failed: apache reload failed: exit status 1"}])"),
            std::string::npos)
      << reports[0]["body"];
  EXPECT_EQ(FileMode(agent.BaseDir() / "data/installs/mail.example_3.json"), 0600u);

  ProgramResult text = Again(agent, {"status"});
  EXPECT_EQ(text.status, 1) << text.output;
  const std::regex when(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC \(task )" + std::to_string(task) +
                        R"(, \d+ ms\))");
  std::string shown = std::regex_replace(text.output, when, "WHEN");
  EXPECT_NE(
      shown.find("  target   good (bundle): installed\n"
                 "           last install WHEN: ok\n"
                 "  target   bad (apache): files match, last install failed\n"
                 "           last install WHEN: failed: Apache install failed: apache reload failed: exit "
                 "status 1\n"
                 "             | AH00526: Syntax error on line 7\n"
                 "             | to stderr\n"),
      std::string::npos)
      << text.output;

  ProgramResult json = Again(agent, {"status", "--json"});
  EXPECT_EQ(json.status, 1);
  ASSERT_TRUE(nlohmann::json::accept(json.output)) << json.output;
  auto targets = nlohmann::json::parse(json.output)["certificates"][0]["targets"];
  ASSERT_EQ(targets.size(), 2u);
  for (auto& t : targets) {
    ASSERT_TRUE(t.contains("last_install")) << t.dump();
    EXPECT_TRUE(std::regex_match(std::string(t["last_install"]["at"]),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_GE(t["last_install"]["duration_ms"], 0);
    t["last_install"].erase("at");
    t["last_install"].erase("duration_ms");
  }
  EXPECT_EQ(
      targets[0]["last_install"],
      nlohmann::json({{"task_id", task}, {"ok", true}, {"message", ""}, {"output", "reloaded fine\n"}}));
  EXPECT_EQ(targets[1]["last_install"],
            nlohmann::json({{"task_id", task},
                            {"ok", false},
                            {"message", "Apache install failed: apache reload failed: exit status 1"},
                            {"output", "AH00526: Syntax error on line 7\nto stderr\n"}}));

  ProgramResult prom = Again(agent, {"status", "--prometheus"});
  EXPECT_EQ(prom.status, 1);
  for (
      const std::string series :
      {R"(quendril_target_last_install_success{id="3",common_name="mail.example",target="bad",type="apache"} 0)",
       R"(quendril_target_last_install_success{id="3",common_name="mail.example",target="good",type="bundle"} 1)",
       R"(quendril_target_state{id="3",common_name="mail.example",target="bad",type="apache",state="installed"} 0)",
       R"(quendril_target_state{id="3",common_name="mail.example",target="bad",type="apache",state="files match, last install failed"} 1)",
       R"(quendril_certificate_key_matches{id="3",common_name="mail.example"} 1)"}) {
    EXPECT_NE(prom.output.find("\n" + series + "\n"), std::string::npos) << series << "\n" << prom.output;
  }
  WriteFile(www / "status.prom", prom.output);
  EXPECT_EQ(Promtool(www / "status.prom"), "");
}

// First installations that fail, carried out by the running agent against the
// development server: one whose download the server refuses (nothing stored,
// nothing recorded) and one whose reload fails without rollback (the files
// hold the set). Both are seen by every format of status and by the agent's
// metrics file, which has an outcome for every configured target from its
// first write on.
TEST(FirstInstallTest, AFailedFirstInstallationIsSeenByStatusAndTheMetrics) {
  DevServer server;
  TempDir www, collector;
  Agent agent;
  const std::string w = www.str();
  agent.WriteCertificatesYaml(
      "certificates:\n"
      "  - id: 8\n    installations:\n"
      "      - {id: edge, type: bundle, config: {path: " +
      w +
      "/edge.pem, reload: 'true'}}\n"
      "  - id: 9\n    installations:\n"
      "      - {id: web, type: apache, config: {fullchain_path: " +
      w + "/full.pem, key_path: " + w + "/key.pem, reload: 'exit 1'}}\n");
  server.PutCertificate({{"id", 8}, {"common_name", "refused.example"}, {"status", "PENDING"}});
  server.PutCertificate({{"id", 9}, {"common_name", "reload.example"}, {"status", "PENDING"}});
  server.AddFault({.path = "/certificates/8/files", .status = 500});
  server.AddTask(8, "CERT_INSTALL");
  server.AddTask(9, "CSR_UPDATE");
  server.AddTask(9, "CERT_INSTALL");
  const fs::path file = collector / "quendril.prom";
  agent.WriteEnv("API_URL=" + server.BaseUrl() + "\nAPI_TOKEN=agent-token\nMETRICS_FILE=" + file.string() +
                 "\n");
  agent.Start();
  ASSERT_TRUE(server.WaitForRequests("/task/[0-9]+/report", 3, 60s)) << agent.Stdout() << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);
  auto reports = server.State()["reports"];
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_NE(reports[0].dump().find("failed"), std::string::npos) << reports.dump();
  EXPECT_NE(reports[2].dump().find("apache reload failed: exit status 1"), std::string::npos)
      << reports.dump();

  // Written at the first poll, before any task: every configured target
  // without a success, every task count at zero.
  ASSERT_TRUE(fs::exists(file));
  const std::string written = ReadFile(file);
  for (const std::string series : {
           R"(quendril_target_last_install_success{id="8",common_name="",target="edge",type="bundle"} 0)",
           R"(quendril_agent_tasks_total{type="CERT_INSTALL",status="completed"} 0)",
           R"(quendril_agent_tasks_total{type="CSR_UPDATE",status="failed"} 0)",
       }) {
    EXPECT_NE(written.find("\n" + series + "\n"), std::string::npos) << series << "\n" << written;
  }
  EXPECT_NE(written.find("\nquendril_target_last_install_success{id=\"9\","), std::string::npos) << written;
  EXPECT_EQ(Promtool(file), "");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> shows;
  };
  const Case cases[] = {
      {{"status"},
       1,
       {"8 (not stored)  \xE2\x9A\xA0\xEF\xB8\x8F\n  target   edge (bundle): never installed\n",
        "9 reload.example\n", "  target   web (apache): files match, last install failed\n"}},
      {{"status", "--nagios"},
       2,
       {"QUENDRIL CRITICAL - certificate (8): target edge never installed; reload.example (9): target web "
        "last "
        "installation failed | reload.example_9="}},
      {{"status", "--json"},
       1,
       {R"({"id":8,"common_name":"","serial":"","not_after":"","days_left":0,"key_matches":false,)"
        R"("targets":[{"id":"edge","type":"bundle","state":"never installed"}],"stored":false})",
        R"("state":"files match, last install failed","last_install":{)"}},
      {{"status", "--prometheus"},
       1,
       {R"(quendril_target_last_install_success{id="8",common_name="",target="edge",type="bundle"} 0)",
        R"(quendril_target_last_install_success{id="9",common_name="reload.example",target="web",type="apache"} 0)",
        R"(quendril_target_state{id="8",common_name="",target="edge",type="bundle",state="never installed"} 1)",
        R"(quendril_target_state{id="9",common_name="reload.example",target="web",type="apache",state="installed"} 0)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ProgramResult r = Again(agent, c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    for (const std::string& shown : c.shows)
      EXPECT_NE(r.output.find(shown), std::string::npos) << shown << "\n" << r.output;
    if (c.args.back() == "--prometheus") {
      WriteFile(collector / "status.prom", r.output);
      EXPECT_EQ(Promtool(collector / "status.prom"), "");
    }
  }
}

// key_type ec-p256 through the built agent: the CSR_UPDATE makes an EC key,
// the server issues for it, the CERT_INSTALL places certificate and key in an
// apache target (a PFX built from the EC key beside them), and status sees the
// key match in text and metrics.
TEST(KeyTypeTest, AnECCertificateIsIssuedInstalledAndMatchesItsKey) {
  DevServer server;
  TempDir www;
  Agent agent;
  const std::string w = www.str();
  agent.WriteCertificatesYaml(
      "certificates:\n  - id: 12\n    key_type: ec-p256\n    installations:\n"
      "      - {id: web, type: apache, config: {fullchain_path: " +
      w + "/full.pem, key_path: " + w + "/key.pem, reload: 'true'}}\n");
  IssueAndInstall(server, agent, 12, "ec.example");
  auto reports = server.State()["reports"];
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) EXPECT_EQ(r["body"]["status"], "completed") << reports.dump();

  const ProgramResult key = RunProgram({"openssl", "pkey", "-in", w + "/key.pem", "-noout", "-text"}, 60s);
  EXPECT_NE(key.output.find("ASN1 OID: prime256v1\n"), std::string::npos) << key.output;
  const ProgramResult cert = RunProgram({"openssl", "x509", "-in", w + "/full.pem", "-noout", "-text"}, 60s);
  EXPECT_NE(cert.output.find("Public Key Algorithm: id-ecPublicKey\n"), std::string::npos) << cert.output;
  const ProgramResult pfx =
      RunProgram({"openssl", "pkcs12", "-in",
                  (agent.BaseDir() / "data/certificates/ec.example_12/cert/cert.pfx").string(), "-passin",
                  "pass:", "-nodes", "-nocerts"},
                 60s);
  EXPECT_EQ(pfx.status, 0) << pfx.output;
  EXPECT_NE(pfx.output.find("-----BEGIN PRIVATE KEY-----"), std::string::npos) << pfx.output;

  const ProgramResult text = Again(agent, {"status"});
  EXPECT_EQ(text.status, 0) << text.output;
  EXPECT_NE(text.output.find("  key      matches\n  target   web (apache): installed\n"), std::string::npos)
      << text.output;
  const ProgramResult prom = Again(agent, {"status", "--prometheus"});
  EXPECT_EQ(prom.status, 0) << prom.output;
  EXPECT_NE(prom.output.find("\nquendril_certificate_key_matches{id=\"12\",common_name=\"ec.example\"} 1\n"),
            std::string::npos)
      << prom.output;
}

TEST(RestoreTest, PutsTheFirstSetBackIntoTheTargetsAndUndoesItself) {
  DevServer server;
  TempDir www;
  Agent agent;
  const std::string w = www.str();
  // The reload tells which certificate the web server would now serve.
  agent.WriteCertificatesYaml(
      "certificates:\n  - id: 4\n    installations:\n"
      "      - id: web\n        type: apache\n        config:\n"
      "          cert_path: " +
      w + "/cert.pem\n          chain_path: " + w + "/chain.pem\n          key_path: " + w +
      "/key.pem\n"
      "          reload: openssl x509 -in " +
      w + "/cert.pem -noout -serial >> " + w +
      "/reloads\n"
      "      - {id: edge, type: bundle, config: {path: " +
      w + "/edge.pem, reload: 'true'}}\n");
  const std::vector<std::string> files = {"cert.pem", "chain.pem", "key.pem", "edge.pem"};
  auto snapshot = [&] {
    std::map<std::string, std::string> held;
    for (const auto& f : files) held[f] = ReadFile(www / f);
    return held;
  };

  IssueAndInstall(server, agent, 4, "shop.example");
  const auto first = snapshot();
  ProgramResult refused = Again(agent, {"restore", "4"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.output,
            "restore: certificate 4 has no backup set to restore (open " + agent.BaseDir().string() +
                "/data/certificates/shop.example_4/backup/cert.pem: no such file or directory)\n");
  EXPECT_EQ(snapshot(), first);

  IssueAndInstall(server, agent, 4, "shop.example");
  const auto second = snapshot();
  ASSERT_NE(second.at("key.pem"), first.at("key.pem")) << "each CSR task makes a new key";
  auto serials = server.State()["issued"];
  ASSERT_EQ(serials.size(), 2u);
  const std::string firstSerial = "serial=" + std::string(serials[0]["serial"]) + "\n";
  const std::string secondSerial = "serial=" + std::string(serials[1]["serial"]) + "\n";
  ASSERT_EQ(ReadFile(www / "reloads"), firstSerial + secondSerial);

  const size_t between = server.Requests().size();
  ProgramResult restored = Again(agent, {"restore", "4"});
  EXPECT_EQ(restored.status, 0) << restored.output;
  EXPECT_EQ(
      restored.output,
      "restore: shop.example_4: the backup set is live again with its key; the replaced set is the backup\n"
      "ok      web (apache)\n"
      "ok      edge (bundle)\n");
  EXPECT_EQ(snapshot(), first) << "the first set, byte for byte";
  EXPECT_EQ(ReadFile(www / "reloads"), firstSerial + secondSerial + firstSerial);
  ProgramResult status = Again(agent, {"status", "--json"});
  EXPECT_EQ(status.status, 0) << status.output;
  auto shown = nlohmann::json::parse(status.output)["certificates"][0];
  EXPECT_EQ(shown["serial"], serials[0]["serial"]);
  EXPECT_EQ(shown["key_matches"], true);
  EXPECT_EQ(shown["targets"][0]["last_install"]["task_id"], 0) << "installed by the restore, not by a task";

  ProgramResult undone = Again(agent, {"restore", "4"});
  EXPECT_EQ(undone.status, 0) << undone.output;
  EXPECT_EQ(snapshot(), second);
  EXPECT_EQ(ReadFile(www / "reloads"), firstSerial + secondSerial + firstSerial + secondSerial);
  EXPECT_EQ(server.Requests().size(), between) << "restore contacted the server";

  // A target that fails makes the exit status 1; the others are still installed.
  agent.WriteCertificatesYaml(
      "certificates:\n  - id: 4\n    installations:\n"
      "      - {id: edge, type: bundle, config: {path: " +
      w +
      "/edge.pem, reload: 'exit 3'}}\n"
      "      - {id: portal, type: iis, config: {site: S}}\n");
  ProgramResult failing = Again(agent, {"restore", "4"});
  EXPECT_EQ(failing.status, 1) << failing.output;
  EXPECT_EQ(ReadFile(www / "edge.pem"), first.at("edge.pem"));
  EXPECT_NE(failing.output.find("failed  edge (bundle): Bundle install failed: "), std::string::npos)
      << failing.output;

  for (const auto& [args, status, words] :
       std::vector<std::tuple<std::vector<std::string>, int, std::string>>{
           {{"restore"}, 2, "restore takes one certificate ID"},
           {{"restore", "four"}, 2, "restore needs a certificate ID: four"},
           {{"restore", "9"}, 1, "certificate 9 has no entry in"},
       }) {
    ProgramResult r = Again(agent, args);
    EXPECT_EQ(r.status, status) << r.output;
    EXPECT_NE(r.output.find(words), std::string::npos) << r.output;
  }
}

// The metrics file of a running agent after a failed poll, a task, a report and
// a heartbeat.
TEST(MetricsFileTest, TheRunningAgentWritesItsMetricsForACollector) {
  DevServer server;
  TempDir collector;
  Agent agent;
  server.PutCertificate({{"id", 6}, {"common_name", "api.example"}, {"status", "PENDING"}});
  server.AddFault({.path = "/get-task", .count = 1, .status = 503});
  server.AddTask(6, "CSR_UPDATE");
  agent.WriteCertificatesYaml("certificates: []\n");
  const fs::path file = collector / "quendril.prom";
  agent.WriteEnv("API_URL=" + server.BaseUrl() + "\nAPI_TOKEN=agent-token\nMETRICS_FILE=" + file.string() +
                 "\n");
  const auto started = std::chrono::system_clock::now();
  agent.Start();

  // The heartbeat comes 30 s after the start, and the file is written with it
  // (or, should a write have come less than 10 s before, with the next poll).
  ASSERT_TRUE(agent.WaitForOutput("Heartbeat sent successfully", 60s)) << agent.Stdout();
  const std::string beat = "quendril_agent_last_heartbeat_success_timestamp_seconds ";
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < deadline) {
    text = fs::exists(file) ? ReadFile(file) : "";
    if (text.find(beat) != std::string::npos && text.find(beat + "0\n") == std::string::npos) break;
    std::this_thread::sleep_for(50ms);  // the pace of looking, not a wait for a time
  }
  ASSERT_NE(text.find(beat), std::string::npos) << text << agent.Stdout();
  ASSERT_EQ(text.find(beat + "0\n"), std::string::npos) << text;
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);

  for (const std::string& series : std::vector<std::string>{
           R"(quendril_agent_exchange_errors_total{endpoint="get-task"} 1)",
           R"(quendril_agent_exchange_errors_total{endpoint="heartbeat"} 0)",
           R"(quendril_agent_tasks_total{type="CSR_UPDATE",status="completed"} 1)",
           R"(quendril_agent_tasks_total{type="CERT_INSTALL",status="failed"} 0)",
           std::string(R"(quendril_agent_info{version=")") + QUENDRIL_VERSION + R"("} 1)",
       }) {
    EXPECT_NE(text.find("\n" + series + "\n"), std::string::npos) << series << "\n" << text;
  }
  // The times are the agent's own, around now.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double start = std::chrono::duration<double>(started.time_since_epoch()).count();
  for (const char* name :
       {"quendril_agent_start_time_seconds ", "quendril_agent_last_poll_success_timestamp_seconds ",
        "quendril_agent_last_heartbeat_success_timestamp_seconds "}) {
    size_t at = text.find(std::string("\n") + name);
    ASSERT_NE(at, std::string::npos) << name;
    const double value = std::stod(text.substr(at + 1 + std::string(name).size()));
    EXPECT_GE(value, std::floor(start) - 1) << name;
    EXPECT_LE(value, now + 1) << name;
  }
  EXPECT_EQ(FileMode(file), 0644u);
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(collector.path())) entries += e.path() == file ? 0 : 1;
  EXPECT_EQ(entries, 0u) << "a temporary file was left beside the metrics";
  EXPECT_EQ(Promtool(file), "");
}

}  // namespace
}  // namespace quendril::testing

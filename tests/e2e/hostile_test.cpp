// The built agent fed hostile data by the server: common names that are paths,
// wildcards, subject syntax, a NUL byte, too long or not UTF-8; big files; ids
// at the 64-bit limits and beyond. Whatever comes, the agent reports each task,
// keeps running, writes only under data/ (and where its targets say), and
// never cuts a path short.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_checks.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/script_server.hpp"
#include "tests/support/support.hpp"

namespace quendril::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

json Completed() { return {{"status", "completed"}}; }
json Failed(const std::string& error) { return {{"status", "failed"}, {"report", {{"error", error}}}}; }

std::set<std::string> Entries(const fs::path& dir) {
  std::set<std::string> names;
  if (!fs::is_directory(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Everything under the agent's own temporary directory must be one of the
// harness's files, the agent's copy and configuration, or lie in a store
// directory of an expected name; its working and temporary directories stay empty.
void ExpectNothingBeyondTheStore(const Agent& agent, const std::set<std::string>& certificates,
                                 const std::set<std::string>& keys, const std::set<std::string>& csrs) {
  const fs::path base = agent.BaseDir();
  const fs::path root = base.parent_path();
  EXPECT_EQ(Entries(root), (std::set<std::string>{"agent", "cwd", "stderr.txt", "stdout.txt", "tmp"}));
  EXPECT_TRUE(Entries(root / "cwd").empty());
  EXPECT_TRUE(Entries(root / "tmp").empty());
  EXPECT_EQ(Entries(base), (std::set<std::string>{"config", "data", "quendril-agent"}));
  EXPECT_EQ(Entries(base / "config"), (std::set<std::string>{".env", "certificates.yaml"}));
  // The record of the last installations, when there was one, names stored certificates alone.
  std::set<std::string> data = Entries(base / "data");
  if (data.erase("installs") != 0) {
    for (const std::string& record : Entries(base / "data/installs")) {
      EXPECT_TRUE(record.ends_with(".json") && certificates.count(record.substr(0, record.size() - 5)) != 0)
          << record;
    }
  }
  // Each report waits there until the server has it.
  if (data.erase("reports") != 0) {
    EXPECT_EQ(Entries(base / "data/reports"), std::set<std::string>{});
  }
  EXPECT_EQ(data,
            (std::set<std::string>{".agent.lock", ".operation.lock", "certificates", "csr", "private"}));
  EXPECT_EQ(Entries(base / "data/certificates"), certificates);
  EXPECT_EQ(Entries(base / "data/private"), keys);
  EXPECT_EQ(Entries(base / "data/csr"), csrs);
}

std::unique_ptr<Agent> StartWithPrivateTmp(const std::string& url, const std::string& yaml) {
  auto agent = std::make_unique<Agent>();
  fs::create_directories(agent->BaseDir().parent_path() / "tmp");
  agent->WriteEnv("API_URL=" + url + "\nAPI_TOKEN=agent-token\n");
  agent->WriteCertificatesYaml(yaml);
  agent->Start({{"TMPDIR", (agent->BaseDir().parent_path() / "tmp").string()}});
  return agent;
}

// The common names of a CSR's subject, one per CN attribute, as openssl reads them.
std::vector<std::string> SubjectCommonNames(const std::string& csr) {
  std::vector<std::string> names;
  for (const std::string& field : SubjectFields(csr)) {
    if (field.starts_with("CN=")) names.push_back(field.substr(3));
  }
  return names;
}

// Common names from the server, each through a CSR task and an installation task.
void HostileCommonNames() {
  TempDir targets;
  DevServer server;
  const std::string n300(300, 'n');
  const std::string nul("evil\0.example", 13);
  struct Case {
    const char* what;
    int64_t id;
    std::string commonName;
    std::string dirName;  // empty: none may be made
  };
  const Case cases[] = {
      {"slash", 11, "a/b.example", "a_b.example_11"},
      {"backslash", 12, "a\\b.example", "a_b.example_12"},
      {"wildcard", 13, "*.example", "_wc.example_13"},
      {"dot dot", 14, "..", ".._14"},
      {"climbing path", 15, "../../../../tmp/escape", ".._.._.._.._tmp_escape_15"},
      {"subject syntax", 16, "x.example/O=Injected/CN=other.example",
       "x.example_O=Injected_CN=other.example_16"},
      {"NUL byte", 17, nul, ""},
      {"300 characters", 18, n300, ""},
  };
  std::string yaml = "certificates:\n";
  // A pair that the checks before an installation accept; each case's files
  // carry its own.
  std::map<int64_t, PemPair> pairs;
  for (const auto& c : cases) pairs[c.id] = SelfSignedPem("hostile" + std::to_string(c.id) + ".example");
  auto certText = [&](const Case& c) { return pairs[c.id].cert; };
  for (const auto& c : cases) {
    const PemPair& pair = pairs[c.id];
    server.PutCertificate({{"id", c.id},
                           {"common_name", c.commonName},
                           {"files",
                            {{"cert", pair.cert},
                             {"chain", pair.cert},
                             {"fullchain", pair.cert},
                             {"certpfx", "PFX"},
                             {"privkey", pair.key}}}});
    server.AddTask(c.id, "CSR_UPDATE");
    server.AddTask(c.id, "CERT_INSTALL");
    fs::create_directories(targets / std::to_string(c.id));
    yaml += ApacheEntry(c.id, targets / std::to_string(c.id), "true");
  }
  // The upload is taken without issuing: what counts here is what the agent sent.
  server.AddFault({.path = "/certificates/[0-9]+/csr", .count = 100, .body = "{}"});
  auto agent = StartWithPrivateTmp(server.BaseUrl(), yaml);
  ASSERT_TRUE(server.WaitForRequests("/task/[0-9]+/report", 2 * std::size(cases), 120s)) << agent->Stdout();

  const std::string base = agent->BaseDir().string();
  const json reports = server.Requests("/task/[0-9]+/report");
  std::set<std::string> made;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    json csrWant = Completed(), installWant = Completed();
    if (c.commonName == nul) {
      csrWant = Failed("error generating CSR: invalid common name: it holds a NUL byte");
      installWant = Failed("error storing certificate: invalid common name: it holds a NUL byte");
    } else if (c.commonName == n300) {
      csrWant =
          Failed("error generating CSR: mkdir " + base + "/data/private/" + n300 + "_18: file name too long");
      installWant = Failed("error storing certificate: mkdir " + base + "/data/private/" + n300 +
                           "_18: file name too long");
      // The task's error lines do not name the certificate; a line beside each does.
      EXPECT_NE(agent->Stdout().find("certificate 18: CSR_UPDATE failed: error generating CSR: mkdir "),
                std::string::npos);
      EXPECT_NE(agent->Stdout().find("certificate 18: error storing certificate: mkdir "), std::string::npos);
    } else {
      made.insert(c.dirName);
      EXPECT_EQ(ReadFile(agent->BaseDir() / "data/certificates" / c.dirName / "cert/cert.pem"), certText(c));
      EXPECT_EQ(ReadFile(targets / std::to_string(c.id) / "cert.pem"), certText(c));
      const json uploads = server.Requests(fmt::format("/certificates/{}/csr", c.id));
      ASSERT_EQ(uploads.size(), 1u);
      EXPECT_EQ(SubjectCommonNames(json::parse(uploads[0]["body"].get<std::string>())["csr"]),
                std::vector<std::string>{c.commonName})
          << "the common name is one whole subject field";
    }
    EXPECT_EQ(ReportOutcome(reports[2 * i]["body"]), csrWant);
    EXPECT_EQ(ReportOutcome(reports[2 * i + 1]["body"]), installWant);
    if (c.dirName.empty()) {
      EXPECT_TRUE(Entries(targets / std::to_string(c.id)).empty());
    }
  }
  ASSERT_TRUE(WaitForLines(*agent, "No tasks available (20s)\n", 1, 30s));
  EXPECT_EQ(agent->Wait(0ms), std::nullopt);
  ExpectNothingBeyondTheStore(*agent, made, made, made);
}

// Raw answers: ids at the 64-bit limits and beyond, 3 MiB files, and a common
// name that is not UTF-8.
void HostileRecords() {
  TempDir targets;
  ScriptServer server;
  auto task = [](const std::string& id, const std::string& cert, const char* type) {
    return Answer(
        fmt::format(R"({{"task":{{"id":{},"certificate_id":{},"task_type":"{}"}}}})", id, cert, type));
  };
  const std::string max = std::to_string(kMax), min = std::to_string(kMin);
  server.Add("GET", "/get-task", task(max, min, "CERT_INSTALL"));
  server.Add("GET", "/get-task", task(min, max, "CSR_UPDATE"));
  server.Add("GET", "/get-task", task("3", "3", "CERT_INSTALL"));
  server.Add("GET", "/get-task", task("4", "3", "CSR_UPDATE"));
  server.Add("GET", "/get-task", task("5", "4", "CSR_UPDATE"));
  server.Add("GET", "/get-task", task("6", "5", "CERT_INSTALL"));
  server.Add("GET", "/get-task", task("9223372036854775808", "1", "CERT_INSTALL"));

  // 3 MiB in every file, each file its own: the whole answer just within the
  // client's 16 MiB bound. The public files are certificates and nothing else,
  // thousands of them, and the key file is one key and blanks, as the checks
  // before an installation ask; each file's first block is its own.
  // A bundle comes with them, so none is built: openssl would take minutes
  // over a chain this size.
  const PemPair pair = SelfSignedPem("limits.example");
  const PemPair chainPair = SelfSignedPem("limits-ca.example");
  json files;
  for (const char* name : {"cert", "chain", "fullchain"}) {
    const std::string_view kind = name;
    std::string text = kind == "chain" ? chainPair.cert : pair.cert;
    while (text.size() < (3u << 20)) text += kind == "cert" ? pair.cert : chainPair.cert;
    files[name] = text;
  }
  files["privkey"] = pair.key + std::string(3u << 20, ' ') + "\n";
  files["certpfx"] = "PFX";
  json limits = {{"id", kMin}, {"common_name", "limits.example"}, {"files", files}};
  server.Add("GET", "/certificates/" + min + "/files", Answer(limits.dump()));
  const std::string maxRecord = fmt::format(R"({{"id":{},"common_name":"max.example"}})", max);
  server.Add("GET", "/certificates/" + max, Answer(maxRecord));
  server.Add("PATCH", "/certificates/" + max + "/csr", Answer(maxRecord));
  const std::string badName = "bad\xff\xfe.example";
  const PemPair pair3 = SelfSignedPem("bad.example");
  // The name's bytes are no UTF-8, so the record is put together by hand.
  const std::string badRecord = R"({"id":3,"common_name":")" + badName + R"(","files":)" +
                                json({{"cert", pair3.cert},
                                      {"chain", pair3.cert},
                                      {"fullchain", pair3.cert},
                                      {"certpfx", "P3"},
                                      {"privkey", pair3.key}})
                                    .dump() +
                                "}";
  server.Add("GET", "/certificates/3/files", Answer(badRecord));
  server.Add("GET", "/certificates/3", Answer(badRecord));
  server.Add("PATCH", "/certificates/3/csr", Answer(R"({"id":3})"));
  server.Add("GET", "/certificates/4", Answer(R"({"id":9223372036854775808,"common_name":"x"})"));
  server.Add("GET", "/certificates/5/files",
             Answer(R"({"id":-9223372036854775809,"common_name":"x","files":{}})"));

  fs::create_directories(targets / "min");
  fs::create_directories(targets / "3");
  auto agent =
      StartWithPrivateTmp(server.URL(), "certificates:\n" + ApacheEntry(kMin, targets / "min", "true") +
                                            ApacheEntry(3, targets / "3", "true"));
  ASSERT_TRUE(WaitForLines(*agent, "Error finding task: ", 1, 120s)) << agent->Stdout();
  EXPECT_NE(agent->Stdout().find("Error finding task: json: cannot unmarshal number 9223372036854775808 into "
                                 "field id of type int64\n"),
            std::string::npos)
      << agent->Stdout();

  const std::pair<std::string, json> want[] = {
      {"/task/" + max + "/report", Completed()},
      {"/task/" + min + "/report", Completed()},
      {"/task/3/report", Completed()},
      {"/task/4/report", Completed()},
      {"/task/5/report", Failed("error getting certificate: json: cannot unmarshal number "
                                "9223372036854775808 into field id of type int64")},
      {"/task/6/report",
       Failed("json: cannot unmarshal number -9223372036854775809 into field id of type int64")},
  };
  const auto reports = server.Requests("/task/.*");
  ASSERT_EQ(reports.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(reports[i].path, want[i].first);
    EXPECT_EQ(ReportOutcome(reports[i].body), want[i].second) << want[i].first;
  }

  const fs::path live = agent->BaseDir() / "data/certificates" / ("limits.example_" + min) / "cert";
  EXPECT_EQ(Entries(live), (std::set<std::string>{"cert.pem", "chain.pem", "fullchain.pem", "cert.pfx"}));
  EXPECT_TRUE(ReadFile(live / "cert.pem") == files["cert"].get<std::string>());
  EXPECT_TRUE(ReadFile(live / "fullchain.pem") == files["fullchain"].get<std::string>());
  EXPECT_TRUE(ReadFile(agent->BaseDir() / "data/private" / ("limits.example_" + min) / "new/key.key") ==
              files["privkey"].get<std::string>());
  EXPECT_TRUE(ReadFile(targets / "min/chain.pem") == files["chain"].get<std::string>());
  EXPECT_TRUE(ReadFile(targets / "min/key.pem") == files["privkey"].get<std::string>());

  // Bytes that are not UTF-8 arrive as U+FFFD, one for each.
  const std::string replaced = "bad\xEF\xBF\xBD\xEF\xBF\xBD.example_3";
  EXPECT_EQ(ReadFile(agent->BaseDir() / "data/certificates" / replaced / "cert/cert.pem"), pair3.cert);
  EXPECT_EQ(ReadFile(targets / "3/key.pem"), pair3.key);

  ASSERT_TRUE(server.WaitFor("/get-task", 8, 60s)) << "the loop stopped after an undecodable poll";
  ASSERT_TRUE(WaitForLines(*agent, "No tasks available (20s)\n", 1, 30s));
  EXPECT_EQ(agent->Wait(0ms), std::nullopt);
  const std::string maxDir = "max.example_" + max;
  ExpectNothingBeyondTheStore(*agent, {"limits.example_" + min, replaced},
                              {"limits.example_" + min, replaced, maxDir}, {replaced, maxDir});
}

TEST(HostileDataTest, EveryTaskIsReportedAndNothingLandsOutsideTheStore) {
  RunSideBySide({
      {"common names", HostileCommonNames},
      {"raw records", HostileRecords},
  });
}

// A certificate without a common name is stored as "_5": `restore 5` finds it,
// and when the server gives it a name, that one folder takes the name, so
// that the certificate is stored under one name and `restore` still finds it.
TEST(HostileDataTest, AnEmptyCommonNameIsRestoredAndRenamedUnderOneId) {
  TempDir www;
  DevServer server;
  const PemPair a = SelfSignedPem("a.example"), b = SelfSignedPem("b.example"),
                c = SelfSignedPem("c.example");
  auto put = [&](const std::string& commonName, const PemPair& p) {
    server.PutCertificate(
        {{"id", 5},
         {"common_name", commonName},
         {"files", {{"cert", p.cert}, {"chain", p.cert}, {"fullchain", p.cert}, {"privkey", p.key}}}});
  };
  // Each installation by an agent of its own in the one base directory: a
  // fresh start polls at once, where a running agent would first wait out
  // its pause after the empty poll.
  Agent home;
  home.WriteEnv("API_URL=" + server.BaseUrl() + "\nAPI_TOKEN=agent-token\n");
  home.WriteCertificatesYaml("certificates:\n" + ApacheEntry(5, www.path(), "true"));
  const fs::path program = home.BaseDir() / "quendril-agent";
  auto install = [&](size_t nth) {
    server.AddTask(5, "CERT_INSTALL");
    Agent agent(program, Agent::InPlace{});
    agent.Start();
    ASSERT_TRUE(server.WaitForRequests("/task/[0-9]+/report", nth, 60s)) << agent.Stdout();
    EXPECT_EQ(ReportOutcome(server.Requests("/task/[0-9]+/report")[nth - 1]["body"]), Completed());
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(10s), 0);
  };
  auto restore = [&] { return RunProgram({program.string(), "restore", "5"}, 60s); };
  put("", a);
  install(1);
  put("", b);
  install(2);
  const fs::path data = home.BaseDir() / "data";
  ASSERT_EQ(Entries(data / "certificates"), (std::set<std::string>{"_5"}));

  const ProgramResult back = restore();
  EXPECT_EQ(back.status, 0) << back.output;
  EXPECT_EQ(back.output,
            "restore: _5: the backup set is live again with its key; the replaced set is the backup\n"
            "ok      web (apache)\n");
  EXPECT_EQ(ReadFile(www / "cert.pem"), a.cert);

  put("named.example", c);
  install(3);
  for (const char* kind : {"certificates", "private"}) {
    EXPECT_EQ(Entries(data / kind), (std::set<std::string>{"named.example_5"})) << kind;
  }
  EXPECT_EQ(ReadFile(www / "cert.pem"), c.cert);
  const ProgramResult again = restore();
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(again.output,
            "restore: named.example_5: the backup set is live again with its key; the replaced set is the "
            "backup\nok      web (apache)\n");
  EXPECT_EQ(ReadFile(www / "cert.pem"), a.cert) << "the set before the last installation";
}

}  // namespace
}  // namespace quendril::testing

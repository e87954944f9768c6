// What a certificate record and the programs around it bring, through the
// built agent and the development server: public files that carry a key,
// certificates that run to the year 9999, text that reaches a report, and the
// key that reuse_key keeps from the first signing request on.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_checks.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/support.hpp"

namespace quendril::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The report of task `id` as the server received it; null when there is not exactly one.
json ReportOf(DevServer& server, int64_t id) {
  const json reports = server.Requests("/task/" + std::to_string(id) + "/report");
  if (reports.size() != 1) return nullptr;
  return json::parse(reports[0]["body"].get<std::string>());
}

// Two Apache-style targets for certificate `id` in `dir`, which is made: one
// with the certificate, chain and key, one with the full chain and key.
std::string FourFileTarget(int64_t id, const fs::path& dir) {
  fs::create_directories(dir);
  const std::string d = dir.string();
  return fmt::format(
      "  - id: {0}\n    installations:\n"
      "      - id: web\n        type: apache\n        config:\n"
      "          cert_path: {1}/cert.pem\n          chain_path: {1}/chain.pem\n"
      "          key_path: {1}/key.pem\n          reload: echo web >> {1}/reloads\n"
      "      - id: full\n        type: apache\n        config:\n"
      "          fullchain_path: {1}/full.pem\n          key_path: {1}/full-key.pem\n"
      "          reload: echo full >> {1}/reloads\n",
      id, d);
}

json Files(const std::string& cert, const std::string& chain, const std::string& full,
           const std::string& key) {
  return {{"cert", cert}, {"chain", chain}, {"fullchain", full}, {"privkey", key}};
}

// Every file in a folder with its content and mode bits.
std::map<std::string, std::string> Folder(const fs::path& dir) {
  std::map<std::string, std::string> files;
  if (!fs::exists(dir)) return files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    files[fs::relative(e.path(), dir).string()] =
        fmt::format("{:o} ", FileMode(e.path())) + ReadFile(e.path());
  }
  return files;
}

// A key in a public file, in each of the three and in its forms, never
// reaches a target or the store: over an installed set the target keeps
// serving it (no file replaced, no reload), and a first installation writes
// nothing at all. The report says which file holds what.
TEST(PublicFilesTest, AKeyInAPublicFileReachesNoTarget) {
  DevServer server;
  TempDir www;
  const PemPair leaf = SelfSignedPem("shop.example"), ca = SelfSignedPem("ca.example");
  const PemPair other = SelfSignedPem("other.example");
  // A key's bytes in the armour that a certificate wears.
  std::string keyAsCert = leaf.key;
  for (const std::string edge : {"BEGIN ", "END "}) {
    const size_t at = keyAsCert.find(edge + "PRIVATE KEY");
    keyAsCert.replace(at + edge.size(), 11, "CERTIFICATE");
  }
  const std::string caLines = std::to_string(std::count(ca.cert.begin(), ca.cert.end(), '\n') + 1);
  const std::string leafLines = std::to_string(std::count(leaf.cert.begin(), leaf.cert.end(), '\n') + 1);
  struct Case {
    const char* what;
    json files;
    std::string error;
  };
  const Case cases[] = {
      {"the key after the CA in the chain",
       Files(leaf.cert, ca.cert + leaf.key, leaf.cert + ca.cert, leaf.key),
       "chain holds a private key (BEGIN PRIVATE KEY on line " + caLines +
           "); only certificates belong there"},
      {"the key alone in the full chain", Files(leaf.cert, ca.cert, leaf.key, leaf.key),
       "fullchain holds a private key (BEGIN PRIVATE KEY on line 1); only certificates belong there"},
      {"the key after the certificate", Files(leaf.cert + leaf.key, ca.cert, leaf.cert + ca.cert, leaf.key),
       "cert holds a private key (BEGIN PRIVATE KEY on line " + leafLines +
           "); only certificates belong there"},
      {"the key's bytes as a certificate in the chain",
       Files(leaf.cert, keyAsCert, leaf.cert + ca.cert, leaf.key),
       "chain holds a block that is not a certificate (BEGIN CERTIFICATE on line 1)"},
      {"another key beside the key", Files(leaf.cert, ca.cert, leaf.cert + ca.cert, leaf.key + other.key),
       "privkey holds 2 private keys; one belongs there"},
  };
  // Certificate 1 + i: installed soundly first (a scripted first answer), then
  // the record of case i. Certificate 9: case 0 as its first installation.
  std::string yaml = "certificates:\n";
  std::vector<std::pair<int64_t, int64_t>> tasks;  // installed first, then refused
  for (size_t i = 0; i < std::size(cases); ++i) {
    const int64_t id = 1 + static_cast<int64_t>(i);
    yaml += FourFileTarget(id, www / std::to_string(id));
    const json sound = {{"id", id},
                        {"common_name", "shop.example"},
                        {"files", Files(leaf.cert, ca.cert, leaf.cert + ca.cert, leaf.key)}};
    server.PutCertificate({{"id", id}, {"common_name", "shop.example"}, {"files", cases[i].files}});
    server.AddFault(
        {.path = "/certificates/" + std::to_string(id) + "/files", .status = 200, .body = sound.dump()});
    tasks.push_back({server.AddTask(id, "CERT_INSTALL"), server.AddTask(id, "CERT_INSTALL")});
  }
  yaml += FourFileTarget(9, www / "9");
  server.PutCertificate({{"id", 9}, {"common_name", "first.example"}, {"files", cases[0].files}});
  const int64_t first = server.AddTask(9, "CERT_INSTALL");

  Agent agent;
  agent.WriteEnv("API_URL=" + server.BaseUrl() + "\nAPI_TOKEN=agent-token\n");
  agent.WriteCertificatesYaml(yaml);
  agent.Start();
  ASSERT_TRUE(server.WaitForRequests("/task/[0-9]+/report", 2 * std::size(cases) + 1, 120s))
      << agent.Stdout() << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const fs::path dir = www / std::to_string(1 + i);
    const std::string name = "shop.example_" + std::to_string(1 + i);
    EXPECT_EQ(ReportOf(server, tasks[i].first)["status"], "completed")
        << ReportOf(server, tasks[i].first).dump();
    const json refused = ReportOf(server, tasks[i].second);
    EXPECT_EQ(refused["status"], "failed") << refused.dump();
    EXPECT_EQ(refused["report"]["error"], c.error) << refused.dump();
    for (size_t t = 0; t < 2; ++t) {
      EXPECT_EQ(refused["report"]["installations_results"][t]["message"],
                "Apache install failed: " + c.error);
    }
    // The target and the store hold the sound set alone, as the first task left them.
    EXPECT_EQ(Folder(dir), (std::map<std::string, std::string>{{"cert.pem", "644 " + leaf.cert},
                                                               {"chain.pem", "644 " + ca.cert},
                                                               {"full.pem", "644 " + leaf.cert + ca.cert},
                                                               {"key.pem", "600 " + leaf.key},
                                                               {"full-key.pem", "600 " + leaf.key},
                                                               {"reloads", "644 web\nfull\n"}}));
    const fs::path data = agent.BaseDir() / "data";
    EXPECT_EQ(ReadFile(data / "certificates" / name / "cert/chain.pem"), ca.cert);
    EXPECT_FALSE(fs::exists(data / "certificates" / name / "backup")) << "the sound set was rotated away";
    EXPECT_FALSE(fs::exists(data / "private" / name / "backup"));
  }
  EXPECT_EQ(ReportOf(server, first)["report"]["error"], cases[0].error);
  EXPECT_TRUE(Folder(www / "9").empty()) << "a first installation wrote a file";
  EXPECT_FALSE(fs::exists(agent.BaseDir() / "data/certificates/first.example_9"));
  EXPECT_FALSE(fs::exists(agent.BaseDir() / "data/private/first.example_9"));
  // The summary is shown, and no line the agent printed carries the key.
  const std::string out = agent.Stdout() + agent.Stderr();
  EXPECT_NE(out.find("=== Certificate ==="), std::string::npos);
  EXPECT_EQ(out.find(leaf.key.substr(28, 40)), std::string::npos) << out;
}

// Certificates that end in 9966 and at RFC 5280's 9999-12-31T23:59:59Z (no
// well-defined expiration) install, and status in each form and the running
// agent's metrics file show them with their year and the days they have left.
TEST(FarDatesTest, CertificatesToTheYear9999InstallAndShowTheirYear) {
  using namespace std::chrono;
  DevServer server;
  TempDir www, collector;
  const PemPair far = SelfSignedPemUntil("far.example", "99660601120000Z");
  const PemPair last = SelfSignedPemUntil("last.example", "99991231235959Z");
  server.PutCertificate(
      {{"id", 1}, {"common_name", "far.example"}, {"files", Files(far.cert, far.cert, far.cert, far.key)}});
  server.PutCertificate({{"id", 2},
                         {"common_name", "last.example"},
                         {"files", Files(last.cert, last.cert, last.cert, last.key)}});
  const int64_t tasks[] = {server.AddTask(1, "CERT_INSTALL"), server.AddTask(2, "CERT_INSTALL")};
  const fs::path metrics = collector / "quendril.prom";
  Agent agent;
  agent.WriteEnv("API_URL=" + server.BaseUrl() + "\nAPI_TOKEN=agent-token\nMETRICS_FILE=" + metrics.string() +
                 "\n");
  agent.WriteCertificatesYaml("certificates:\n" + FourFileTarget(1, www / "1") +
                              FourFileTarget(2, www / "2"));
  agent.Start();
  ASSERT_TRUE(server.WaitForRequests("/task/[0-9]+/report", 2, 60s)) << agent.Stdout() << agent.Stderr();
  for (int64_t t : tasks) EXPECT_EQ(ReportOf(server, t)["status"], "completed") << ReportOf(server, t).dump();
  EXPECT_EQ(ReadFile(www / "1/cert.pem"), far.cert);
  EXPECT_EQ(ReadFile(www / "2/cert.pem"), last.cert);

  const sys_seconds farEnd = sys_days(year(9966) / 6 / 1) + 12h;
  const std::string farSeconds = std::to_string(farEnd.time_since_epoch().count());
  // The days left as status counts them now; the day may turn while it runs.
  auto farDays = [&] {
    const int64_t d = floor<days>(farEnd - ceil<seconds>(system_clock::now())).count();
    return std::vector<std::string>{std::to_string(d), std::to_string(d - 1)};
  };
  auto status = [&](std::vector<std::string> args) {
    args.insert(args.begin(), (agent.BaseDir() / "quendril-agent").string());
    return RunProgram(args, 60s);
  };
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shows;
    std::string daysAs;  // the far certificate's days left, DAYS in place of the number
  };
  const Case cases[] = {
      {{"status"},
       {"1 far.example\n", "2 last.example\n", "  expires  9999-12-31 23:59:59 UTC, "},
       "  expires  9966-06-01 12:00:00 UTC, DAYS days left\n"},
      {{"status", "--json"},
       {R"("not_after":"9966-06-01T12:00:00Z")", R"("not_after":"9999-12-31T23:59:59Z")"},
       R"("days_left":DAYS,)"},
      {{"status", "--prometheus"},
       {R"(quendril_certificate_expiry_timestamp_seconds{id="1",common_name="far.example"} )" + farSeconds +
            "\n",
        R"(quendril_certificate_expiry_timestamp_seconds{id="2",common_name="last.example"} 253402300799)"
        "\n"},
       ""},
      {{"status", "--nagios"},
       {"QUENDRIL OK - 2 certificates, "},
       "the first to expire far.example (1) in DAYS days"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const std::vector<std::string> around = farDays();
    const ProgramResult r = status(c.args);
    EXPECT_EQ(r.status, 0) << r.output;
    for (const std::string& shown : c.shows) {
      EXPECT_NE(r.output.find(shown), std::string::npos) << shown << "\n" << r.output;
    }
    if (c.daysAs.empty()) continue;
    bool found = false;
    for (const std::string& d : around) {
      std::string want = c.daysAs;
      want.replace(want.find("DAYS"), 4, d);
      found = found || r.output.find(want) != std::string::npos;
    }
    EXPECT_TRUE(found) << c.daysAs << " with " << around[0] << "\n" << r.output;
  }

  // The running agent writes its metrics at its events, at most every ten
  // seconds: the installed certificates come with the first after the tasks.
  const std::string series =
      R"(quendril_certificate_expiry_timestamp_seconds{id="2",common_name="last.example"} 253402300799)"
      "\n";
  std::string written;
  const auto deadline = steady_clock::now() + 60s;
  while (steady_clock::now() < deadline) {
    written = fs::exists(metrics) ? ReadFile(metrics) : "";
    if (written.find(series) != std::string::npos) break;
    std::this_thread::sleep_for(50ms);  // the pace of looking, not a wait for a time
  }
  EXPECT_NE(written.find(series), std::string::npos) << written;
  EXPECT_NE(written.find(R"(common_name="far.example"} )" + farSeconds + "\n"), std::string::npos) << written;
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);
}

// What a program prints and what the server sends reach the server's report
// escaped, as status shows them: a configuration test's output with ESC, a
// C1 control and bidi characters, and a task type made of them.
TEST(ReportTextTest, ProgramAndServerTextArriveEscaped) {
  DevServer server;
  TempDir www;
  const PemPair pair = SelfSignedPem("shop.example");
  server.PutCertificate({{"id", 1},
                         {"common_name", "shop.example"},
                         {"files", Files(pair.cert, pair.cert, pair.cert, pair.key)}});
  const int64_t install = server.AddTask(1, "CERT_INSTALL");
  const std::string raw =
      "\x1b[2J\xc2\x9b"
      "31m\xe2\x80\xae"
      "evil\xe2\x81\xa6";
  const std::string shown = "\\x1b[2J\\u009b31m\\u202eevil\\u2066";
  const int64_t odd = server.AddTask(1, "RE" + raw);
  WriteScript(www / "test", "printf 'config broken: %s\\n' '" + raw + "' >&2\nexit 1\n");
  const std::string w = www.str();
  Agent agent;
  agent.WriteEnv("API_URL=" + server.BaseUrl() + "\nAPI_TOKEN=agent-token\n");
  agent.WriteCertificatesYaml(
      "certificates:\n  - id: 1\n    installations:\n      - id: web\n        type: apache\n        config:\n"
      "          cert_path: " +
      w + "/cert.pem\n          chain_path: " + w +
      "/chain.pem\n"
      "          key_path: " +
      w + "/key.pem\n          reload: 'true'\n          test: " + w + "/test\n");
  agent.Start();
  ASSERT_TRUE(server.WaitForRequests("/task/[0-9]+/report", 2, 60s)) << agent.Stdout() << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);

  const json tested = ReportOf(server, install);
  const std::string message = tested["report"]["installations_results"][0]["message"];
  EXPECT_TRUE(message.ends_with("; its output: config broken: " + shown)) << message;
  EXPECT_EQ(tested["report"]["error"], message.substr(std::string("Apache install failed: ").size()));
  EXPECT_EQ(ReportOf(server, odd)["report"]["error"], "unsupported task type: RE" + shown);
  for (const json& r : server.Requests("/task/[0-9]+/report")) {
    const std::string body = r["body"];
    for (const std::string bad : {"\x1b", "\xc2\x9b", "\xe2\x80\xae", "\xe2\x81\xa6"}) {
      EXPECT_EQ(body.find(bad), std::string::npos) << body;
    }
  }
}

// reuse_key through the built agent: the first signing request of a
// certificate that never had a key makes one and later requests reuse it; a
// certificate whose key went missing while its stored set remains fails, and a
// key openssl cannot read fails with openssl's own reason after the words the
// report always had.
TEST(ReuseKeyTest, TheFirstRequestMakesTheKeyAndAFailureSaysWhy) {
  DevServer server;
  Agent agent;
  server.PutCertificate({{"id", 1}, {"common_name", "fresh.example"}, {"status", "PENDING"}});
  server.PutCertificate({{"id", 2}, {"common_name", "lost.example"}, {"status", "PENDING"}});
  server.PutCertificate({{"id", 3}, {"common_name", "broken.example"}, {"status", "PENDING"}});
  const int64_t first = server.AddTask(1, "CSR_UPDATE"), again = server.AddTask(1, "CSR_UPDATE");
  const int64_t lost = server.AddTask(2, "CSR_UPDATE"), broken = server.AddTask(3, "CSR_UPDATE");
  const fs::path data = agent.BaseDir() / "data";
  // Certificate 2 was installed once; its key is gone. Certificate 3's key is no key.
  WriteFile(data / "certificates/lost.example_2/cert/cert.pem", SelfSignedPem("lost.example").cert);
  const fs::path brokenKey = data / "private/broken.example_3/new/key.key";
  WriteFile(brokenKey, "not a key\n", 0600);
  agent.WriteEnv("API_URL=" + server.BaseUrl() + "\nAPI_TOKEN=agent-token\n");
  agent.WriteCertificatesYaml(
      "certificates:\n  - {id: 1, key_type: ec-p256, reuse_key: true}\n  - {id: 2, reuse_key: true}\n"
      "  - {id: 3, reuse_key: true}\n");
  agent.Start();
  ASSERT_TRUE(server.WaitForRequests("/task/[0-9]+/report", 4, 60s)) << agent.Stdout() << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);

  EXPECT_EQ(ReportOf(server, first)["status"], "completed") << ReportOf(server, first).dump();
  EXPECT_EQ(ReportOf(server, again)["status"], "completed") << ReportOf(server, again).dump();
  const json uploads = server.Requests("/certificates/1/csr");
  ASSERT_EQ(uploads.size(), 2u);
  std::vector<std::string> publicKeys;
  TempDir dir;
  for (size_t i = 0; i < 2; ++i) {
    const fs::path csr = dir / ("csr" + std::to_string(i));
    WriteFile(csr, json::parse(uploads[i]["body"].get<std::string>())["csr"].get<std::string>());
    publicKeys.push_back(RunProgram({"openssl", "req", "-in", csr.string(), "-noout", "-pubkey"}).output);
  }
  EXPECT_EQ(publicKeys[0], publicKeys[1]) << "the second request has another key";
  EXPECT_NE(publicKeys[0].find("BEGIN PUBLIC KEY"), std::string::npos) << publicKeys[0];
  const fs::path key = data / "private/fresh.example_1/new/key.key";
  EXPECT_NE(RunProgram({"openssl", "pkey", "-in", key.string(), "-noout", "-text"}).output.find("prime256v1"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(data / "private/fresh.example_1/backup"));

  EXPECT_EQ(ReportOf(server, lost)["report"]["error"],
            "error generating CSR: reuse_key is set but there is no current key to reuse (open " +
                (data / "private/lost.example_2/new/key.key").string() +
                ": no such file or directory); no key was made");
  EXPECT_FALSE(fs::exists(data / "private/lost.example_2/new"));
  const std::string why = ReportOf(server, broken)["report"]["error"];
  EXPECT_TRUE(
      why.starts_with("error generating CSR: exit status 1; openssl said: Could not read private key from " +
                      brokenKey.string()))
      << why;
  EXPECT_EQ(ReadFile(brokenKey), "not a key\n");
  EXPECT_TRUE(server.Requests("/certificates/[23]/csr").empty()) << "a request left for a failed step";
}

}  // namespace
}  // namespace quendril::testing

// The built agent against a hostile server and a hostile neighbour: what it
// prints cannot be forged by server text, it never shows a secret, its
// children never see the agent token, subject fields stay the fields they were
// given as, and a local user who can write to a target directory cannot turn
// the agent's copies against other files.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/agent_checks.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/script_server.hpp"
#include "tests/support/support.hpp"

namespace quendril::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::set<std::string> Entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

struct stat Lstat(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A CSR task and an installation task for a certificate whose record carries a
// PFX bundle and a key; the reload command writes its environment to a file,
// and ORG and LOCALITY try to add a CN of their own to the subject.
void SecretsTokenAndSubject() {
  TempDir www;
  ScriptServer server;
  // Past the first 40 bytes, which the summary shows of every file member.
  const std::string pfx = std::string("MIIKPQIBAzCCCgcGCSqGSIb3DQEHAaCCCfgEggn0") + "PFXBUNDLESECRET";
  // A pair that the checks before an installation accept; the key's body
  // must never show.
  const PemPair pair = SelfSignedPem("shop.example");
  const std::string keySecret = pair.key.substr(pair.key.find('\n') + 1, 40);
  const std::string record = json({{"id", 1},
                                   {"common_name", "shop.example"},
                                   {"files",
                                    {{"cert", pair.cert},
                                     {"chain", pair.cert},
                                     {"fullchain", pair.cert},
                                     {"certpfx", pfx},
                                     {"privkey", pair.key}}}})
                                 .dump();
  for (const char* type : {"CSR_UPDATE", "CERT_INSTALL"}) {
    server.Add("GET", "/get-task",
               Answer(json({{"task", {{"id", 1}, {"certificate_id", 1}, {"task_type", type}}}}).dump()));
  }
  server.Add("GET", "/certificates/1", Answer(record));
  server.Add("PATCH", "/certificates/1/csr", Answer(record));
  server.Add("GET", "/certificates/1/files", Answer(record));
  const fs::path envFile = www / "reload.env";
  auto agent = std::make_unique<Agent>();
  agent->WriteEnv("API_URL=" + server.URL() +
                  "\nAPI_TOKEN=agent-token\nORG=\"Example Ltd/CN=evil.example\"\nCOUNTRY=ES\n"
                  "STATE=Madrid\nLOCALITY=\"Sevilla+CN=evil.example\"\n");
  agent->WriteCertificatesYaml("certificates:\n" +
                               ApacheEntry(1, www.path(), "env > '" + envFile.string() + "'"));
  agent->Start();
  ASSERT_TRUE(server.WaitFor("/task/1/report", 2, 60s)) << agent->Stdout() << agent->Stderr();
  for (const auto& r : server.Requests("/task/1/report")) {
    EXPECT_EQ(ReportOutcome(r.body), json({{"status", "completed"}})) << r.body;
  }

  const std::string out = agent->Stdout();
  EXPECT_NE(
      out.find("Certificate: {ID:1 Status: CommonName:shop.example CertExpiryDate: CertExpiryDays:0 "
               "Files:{Cert:" +
               pair.cert + " Chain:" + pair.cert + " FullChain:" + pair.cert + " CertPFX: PrivateKey:}}\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("  CertPFX:      " + pfx.substr(0, 40) + "...\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("PFXBUNDLESECRET"), std::string::npos) << out;
  EXPECT_EQ(out.find(keySecret), std::string::npos) << out;

  const std::vector<std::string> env = SplitLines(ReadFile(envFile));
  EXPECT_NE(std::find(env.begin(), env.end(), "API_URL=" + server.URL()), env.end())
      << "the rest of the environment reaches the reload command";
  for (const std::string& line : env) EXPECT_FALSE(line.starts_with("API_TOKEN=")) << line;

  const auto uploads = server.Requests("/certificates/1/csr");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(SubjectFields(json::parse(uploads[0].body)["csr"]),
            (std::vector<std::string>{"CN=shop.example", "O=Example Ltd/CN=evil.example", "C=ES", "ST=Madrid",
                                      "L=Sevilla+CN=evil.example"}));
}

// Server text built to look like the agent's own lines and to drive the
// terminal, in every one-line value that the agent prints, in a task type, in
// a status line and in an error text.
void ForgedLines() {
  TempDir www;
  ScriptServer server;
  const std::string forged = "evil.example\n*** TASK 999, TYPE: CERT_INSTALL\n\x1b[31mred\x1b[0m\r\xc2\x9b";
  const std::string shown =
      "evil.example\\n*** TASK 999, TYPE: CERT_INSTALL\\n\\x1b[31mred\\x1b[0m\\r\\u009b";
  auto task = [](int64_t id, const std::string& type) {
    return Answer(json({{"task", {{"id", id}, {"certificate_id", 7}, {"task_type", type}}}}).dump());
  };
  server.Add("GET", "/get-task", task(1, "CSR_UPDATE"));
  server.Add("GET", "/get-task", task(2, "CERT_INSTALL"));
  server.Add("GET", "/get-task", task(3, forged));
  server.Add("GET", "/get-task", {.bytes = HttpBytes("500 Oops\x1b[2J", "")});
  const json record = {
      {"id", 7},
      {"common_name", forged},
      {"status", forged},
      {"cert_expiry_date_timestamp", forged},
      {"files",
       {{"cert", "-----BEGIN CERTIFICATE-----\nAAAA\x1b]0;owned\x07\n-----END CERTIFICATE-----\n"},
        {"fullchain", "FULL"}}}};
  server.Add("GET", "/certificates/7", Answer(record.dump()));
  server.Add("PATCH", "/certificates/7/csr", Answer(record.dump()));
  // No chain: its copy would fail with an error that names the store's
  // directory, named after the common name; the certificate that is not
  // PEM stops the installation before that.
  server.Add("GET", "/certificates/7/files", Answer(record.dump()));
  auto agent = StartAgent(server.URL(), "certificates:\n" + ApacheEntry(7, www.path(), "true"));
  ASSERT_TRUE(WaitForLines(*agent, "Error finding task: ", 1, 60s)) << agent->Stdout();
  ASSERT_TRUE(server.WaitFor("/task/.*", 3, 10s));

  const std::string out = agent->Stdout();
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_EQ(CountLines(out, "*** TASK "), 3u) << out;
  EXPECT_EQ(CountLines(out, "*** TASK 999"), 0u) << out;
  EXPECT_EQ(agent->Stderr().find('\x1b'), std::string::npos) << agent->Stderr();
  // Each value is still there, escaped.
  for (const std::string& line : std::vector<std::string>{
           "Generating private key: " + shown,
           "Se le ha actualizado el CSR al certificado: 7, con cn: " + shown,
           "  Common Name:  " + shown,
           "  Status:       " + shown,
           "  Expiry Date:  " + shown,
           "*** TASK 3, TYPE: " + shown,
           "Installation error:  cert holds a line that is not base64 (line 2) in the CERTIFICATE block of "
           "line 1",
           "Error finding task: API error: 500 Oops\\x1b[2J",
       }) {
    EXPECT_EQ(CountLines(out, line + "\n"), 1u) << line << "\n---\n" << out;
  }
  // A file's text keeps its line breaks in the printed record only when it
  // is PEM; this one is not, so it stays on the record's line.
  EXPECT_NE(
      out.find("Cert:-----BEGIN CERTIFICATE-----\\nAAAA\\x1b]0;owned\\a\\n-----END CERTIFICATE-----\\n "),
      std::string::npos)
      << out;
}

TEST(HardeningTest, ServerTextNeitherLeaksNorForgesOutput) {
  RunSideBySide({
      {"secrets, token and subject", SecretsTokenAndSubject},
      {"forged lines", ForgedLines},
  });
}

// A target directory that another local user can write to: beside a link that
// root made, the neighbour has planted one of their own at the chain's
// destination, pointing at a file of root's. A second target has a key that the
// web server's group may read.
TEST(HardeningTest, NeighboursLinkIsRefusedAndAnExistingKeyIsReplacedWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the neighbour's link is made by giving it to uid 65534";
  constexpr uid_t kNeighbour = 65534;
  constexpr gid_t kWebGroup = 4242;
  TempDir dir;
  const fs::path site = dir / "site", live = dir / "live", keys = dir / "keys";
  for (const auto& d : {site, live, keys}) fs::create_directories(d);
  fs::permissions(site, fs::perms::all);
  WriteFile(live / "cert.pem", "OLD CERT", 0644);
  fs::create_symlink(live / "cert.pem", site / "cert.pem");
  WriteFile(dir / "victim", "VICTIM", 0600);
  fs::create_symlink(dir / "victim", site / "chain.pem");
  ASSERT_EQ(::lchown((site / "chain.pem").c_str(), kNeighbour, kNeighbour), 0);
  WriteFile(keys / "key.pem", "OLD KEY", 0640);
  ASSERT_EQ(::chown((keys / "key.pem").c_str(), 0, kWebGroup), 0);
  const ino_t certInode = Lstat(live / "cert.pem").st_ino;
  const ino_t keyInode = Lstat(keys / "key.pem").st_ino;

  DevServer server;
  const PemPair pair = SelfSignedPem("shop.example");
  server.PutCertificate(
      {{"id", 3},
       {"common_name", "shop.example"},
       {"files",
        {{"cert", pair.cert}, {"chain", pair.cert}, {"fullchain", pair.cert}, {"privkey", pair.key}}}});
  server.AddTask(3, "CERT_INSTALL");
  auto agent =
      StartAgent(server.BaseUrl(), fmt::format("certificates:\n"
                                               "  - id: 3\n"
                                               "    installations:\n"
                                               "      - id: keys\n"
                                               "        type: apache\n"
                                               "        config:\n"
                                               "          fullchain_path: '{}'\n"
                                               "          key_path: '{}'\n"
                                               "          reload: 'true'\n"
                                               "      - id: site\n"
                                               "        type: apache\n"
                                               "        config:\n"
                                               "          cert_path: '{}'\n"
                                               "          chain_path: '{}'\n"
                                               "          key_path: '{}'\n"
                                               "          reload: 'true'\n",
                                               (keys / "fullchain.pem").string(), (keys / "key.pem").string(),
                                               (site / "cert.pem").string(), (site / "chain.pem").string(),
                                               (site / "key.pem").string()));
  ASSERT_TRUE(server.WaitForRequests("/task/[0-9]+/report", 1, 60s)) << agent->Stdout();

  const json report = json::parse(server.Requests("/task/[0-9]+/report")[0]["body"].get<std::string>());
  const std::string refused = "install chain: create destination: refusing to follow symbolic link " +
                              (site / "chain.pem").string() + ": it is owned by ";
  const std::string error = report["report"].value("error", "");
  EXPECT_EQ(report["status"], "failed");
  EXPECT_TRUE(error.starts_with(refused)) << report.dump();
  EXPECT_NE(error.find("(uid 65534)"), std::string::npos) << error;
  EXPECT_EQ(report["report"]["installations_results"][0].value("message", ""), "") << report.dump();

  // The neighbour's link was not followed; root's link was, but the target's
  // files change as a set, so its certificate stayed with the chain.
  EXPECT_EQ(ReadFile(dir / "victim"), "VICTIM");
  EXPECT_EQ(FileMode(dir / "victim"), 0600u);
  EXPECT_EQ(Lstat(site / "chain.pem").st_uid, kNeighbour);
  ASSERT_TRUE(fs::is_symlink(site / "cert.pem"));
  EXPECT_EQ(ReadFile(live / "cert.pem"), "OLD CERT");
  EXPECT_EQ(Lstat(live / "cert.pem").st_ino, certInode);
  EXPECT_EQ(Entries(site), (std::set<std::string>{"cert.pem", "chain.pem"}));
  EXPECT_EQ(Entries(live), (std::set<std::string>{"cert.pem"}));

  // The key kept its owner, group and mode, in a new file.
  const struct stat key = Lstat(keys / "key.pem");
  EXPECT_EQ(ReadFile(keys / "key.pem"), pair.key);
  EXPECT_NE(key.st_ino, keyInode) << "replaced by a new file, not written in place";
  EXPECT_EQ(key.st_mode & 07777, 0640u);
  EXPECT_EQ(key.st_uid, 0u);
  EXPECT_EQ(key.st_gid, kWebGroup);
  EXPECT_EQ(Entries(keys), (std::set<std::string>{"fullchain.pem", "key.pem"}));
}

// A scripted server that hands out installation tasks 1 to `sets.size()` for
// certificate 3, the n-th with the n-th set.
void ServeInstallations(ScriptServer& server, const std::vector<PemPair>& sets) {
  for (size_t n = 0; n < sets.size(); ++n) {
    server.Add(
        "GET", "/get-task",
        Answer(json{{"task", {{"id", n + 1}, {"certificate_id", 3}, {"task_type", "CERT_INSTALL"}}}}.dump()));
    server.Add("GET", "/certificates/3/files",
               Answer(json{{"id", 3},
                           {"common_name", "shop.example"},
                           {"files",
                            {{"cert", sets[n].cert},
                             {"chain", sets[n].cert},
                             {"fullchain", sets[n].cert},
                             {"privkey", sets[n].key}}}}
                          .dump()));
  }
}

// The report of task `id` as JSON.
json ReportOf(ScriptServer& server, int id) {
  auto reports = server.Requests("/task/" + std::to_string(id) + "/report");
  return reports.size() == 1 ? json::parse(reports[0].body) : json();
}

// A keystore's password file named in a folder that a local user can write
// to, where that user has put a link of their own to a file of root's: the
// link is not followed (its first line was the keystore's password) and no
// keystore is written.
TEST(HardeningTest, APasswordFileIsNotReadThroughANeighboursLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the neighbour's link is made by giving it to uid 65534";
  constexpr uid_t kNeighbour = 65534;
  TempDir dir;
  const fs::path shared = dir / "shared", keys = dir / "keys";
  for (const auto& d : {shared, keys}) fs::create_directories(d);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  WriteFile(dir / "root-only", "root's first line\n", 0600);
  fs::create_symlink(dir / "root-only", shared / "store.pass");
  ASSERT_EQ(::lchown((shared / "store.pass").c_str(), kNeighbour, kNeighbour), 0);

  ScriptServer server;
  ServeInstallations(server, {SelfSignedPem("shop.example")});
  auto agent = StartAgent(server.URL(),
                          fmt::format("certificates:\n"
                                      "  - id: 3\n"
                                      "    installations:\n"
                                      "      - id: java\n"
                                      "        type: pkcs12\n"
                                      "        config:\n"
                                      "          path: '{}'\n"
                                      "          password_file: '{}'\n"
                                      "          reload: 'true'\n",
                                      (keys / "keystore.p12").string(), (shared / "store.pass").string()));
  ASSERT_TRUE(server.WaitFor("/task/1/report", 1, 60s)) << agent->Stdout();
  const json report = ReportOf(server, 1);
  const std::string message = report["report"]["installations_results"][0].value("message", "");
  EXPECT_EQ(report["status"], "failed") << report.dump();
  EXPECT_NE(message.find("password_file cannot be read (refusing to follow symbolic link " +
                         (shared / "store.pass").string() +
                         ": it is owned by nobody (uid 65534), not by root or the agent's user)"),
            std::string::npos)
      << report.dump();
  EXPECT_TRUE(Entries(keys).empty());
}

// A target's files given to the user who owns its folder (`owner`): the next
// installation replaces the files the agent gave that user, where before it
// refused them as files another user could have planted.
TEST(HardeningTest, FilesGivenToTheFoldersOwnerAreReplacedAtTheNextInstallation) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the files are given to another user";
  TempDir dir;
  const fs::path site = dir / "site";
  fs::create_directories(site);
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t uid = nobody->pw_uid;
  ASSERT_EQ(::chown(site.c_str(), uid, nobody->pw_gid), 0);

  ScriptServer server;
  const PemPair first = SelfSignedPem("shop.example"), second = SelfSignedPem("shop.example");
  ServeInstallations(server, {first, second});
  auto agent = StartAgent(server.URL(), fmt::format("certificates:\n"
                                                    "  - id: 3\n"
                                                    "    installations:\n"
                                                    "      - id: site\n"
                                                    "        type: bundle\n"
                                                    "        config:\n"
                                                    "          path: '{}'\n"
                                                    "          owner: nobody\n"
                                                    "          reload: 'true'\n",
                                                    (site / "site.pem").string()));
  ASSERT_TRUE(server.WaitFor("/task/2/report", 1, 60s)) << agent->Stdout();
  for (int id : {1, 2}) {
    const json report = ReportOf(server, id);
    SCOPED_TRACE("task " + std::to_string(id));
    EXPECT_EQ(report["status"], "completed") << report.dump();
    EXPECT_EQ(report["report"]["installations_results"][0].value("message", ""), "") << report.dump();
  }
  EXPECT_EQ(ReadFile(site / "site.pem"), second.key + second.cert);
  EXPECT_EQ(Lstat(site / "site.pem").st_uid, uid);
  EXPECT_EQ(Entries(site), (std::set<std::string>{"site.pem"}));
}

}  // namespace
}  // namespace quendril::testing

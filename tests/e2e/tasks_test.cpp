// CSR_UPDATE and CERT_INSTALL tasks carried out by the agent binary against the
// development management server, checked on disk and on the wire.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <regex>

#include "tests/support/e2e.hpp"

namespace quendril::testing {
namespace {

namespace fs = std::filesystem;

// The report body as sent, with every duration replaced by N.
std::string Report(DevServer& server, int64_t taskId) {
  // The id is part of the path asked for, so a test that runs several tasks compares each one with
  // its own report.
  auto reports = server.Requests("/task/" + std::to_string(taskId) + "/report");
  // Zero or duplicate reports come back as text, such as "<0 reports>", so the caller's comparison
  // fails with the count in view instead of indexing an empty list.
  if (reports.size() != 1) return "<" + std::to_string(reports.size()) + " reports>";
  // Run times differ from run to run; with 137 turned into N, the rest of the body, key order
  // included, can be compared as one exact string.
  return std::regex_replace(std::string(reports[0]["body"]), std::regex(R"("duration_ms":\d+)"),
                            R"("duration_ms":N)");
}

// Lets openssl, not the agent's own code, say what the request holds. The exit status is not
// looked at: a file that openssl cannot read shows up as text that does not match the expected
// subject.
std::string Subject(const fs::path& csr) {
  return RunProgram({"openssl", "req", "-in", csr.string(), "-noout", "-subject", "-nameopt", "compat"})
      .output;
}

// The subject is put together from three places: the common name from the server's record, O, C
// and ST from the env file, and L from the variable handed to Start.
TEST(CsrTaskTest, KeyStaysOnTheHostAndTheRequestIsUploaded) {
  DevServer server;
  server.PutCertificate({{"id", 5}, {"common_name", "shop.example"}, {"status", "PENDING"}});
  int64_t task = server.AddTask(5, "CSR_UPDATE");
  Agent agent;
  agent.WriteEnv("API_URL=" + server.BaseUrl() +
                 "\nAPI_TOKEN=agent-token\nORG=Acme Corp\nCOUNTRY=ES\nSTATE=Madrid\n");
  // No installation is configured, so this also shows that a CSR task completes without an entry
  // for its certificate.
  agent.WriteCertificatesYaml("");
  agent.Start({{"LOCALITY", "Sevilla"}});
  ASSERT_TRUE(server.WaitForRequests("/task/[0-9]+/report", 1, 30s)) << agent.Stdout() << agent.Stderr();
  // The counts below are taken after the agent has exited, so no late request can change them;
  // exit status 0 also shows that SIGTERM ends it in an orderly way.
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(5s), 0);

  EXPECT_EQ(Report(server, task), R"({"status":"completed","report":{"csr_result":{"duration_ms":N}}})");
  // The folder name joins common name and id: shop.example and 5 give shop.example_5, under both
  // private and csr.
  const fs::path key = agent.BaseDir() / "data/private/shop.example_5/new/key.key";
  const fs::path csr = agent.BaseDir() / "data/csr/shop.example_5/new/csr.csr";
  EXPECT_EQ(FileMode(key), 0600u);
  auto uploads = server.Requests("/certificates/5/csr");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["method"], "PATCH");
  // Parsing the JSON undoes the escaped line breaks of the PEM text, so the upload can be compared
  // with the file on disk byte for byte.
  EXPECT_EQ(nlohmann::json::parse(std::string(uploads[0]["body"]))["csr"], ReadFile(csr));
  EXPECT_EQ(Subject(csr), "subject=/CN=shop.example/O=Acme Corp/C=ES/ST=Madrid/L=Sevilla\n");
  // Looks through the requests of the whole run, reports included, not just the upload. The phrase
  // is in the PEM header of plain PKCS#8 keys as well as of RSA and EC ones.
  for (const auto& r : server.Requests()) {
    EXPECT_EQ(std::string(r["body"]).find("PRIVATE KEY"), std::string::npos)
        << "a key left the host: " << r["path"];
  }
  EXPECT_NE(agent.Stdout().find("Se le ha actualizado el CSR al certificado: 5, con cn: shop.example\n"),
            std::string::npos)
      << agent.Stdout();
}

// A powershell that records every script and answers like a host with IIS and
// Exchange, and an iisreset that succeeds.
void WriteWindowsFakes(const fs::path& bin, const fs::path& log) {
  // The script text is the second argument, which is why $2 is logged and matched. The shell takes
  // the first pattern that fits, so the order of the cases matters, and a script that fits none
  // gets no output and status 0. The answers are untidy on purpose: a chatty line before one
  // thumbprint and a carriage return after it, spaces around the other, and a second binding
  // without a host name.
  WriteScript(
      bin / "powershell",
      "printf '%s\\n--\\n' \"$2\" >> '" + log.string() +
          "'\n"
          "case \"$2\" in\n"
          "  *Import-ExchangeCertificate*) echo 'Connecting to mail.local'; printf 'EX7HUMB\\r\\n' ;;\n"
          "  *Enable-ExchangeCertificate*|*SslBindings*) ;;\n"
          "  *MsiInstallPath*) echo 'C:\\Exchange\\V15' ;;\n"
          "  *Get-Website*) echo 'Default Web Site' ;;\n"
          "  *Import-PfxCertificate*) echo ' IIS7HUMB ' ;;\n"
          "  *ConvertTo-Json*) echo '[{\"protocol\":\"https\",\"bindingInformation\":\"*:443:Portal\"},"
          "{\"protocol\":\"https\",\"bindingInformation\":\"*:8443:\"}]' ;;\n"
          "esac\n");
  WriteScript(bin / "iisreset", "echo 'Internet services successfully restarted'\n");
}

TEST(InstallTaskTest, EveryKindOfOutcomeInOneRun) {
  DevServer server;
  TempDir www, bin;
  const fs::path psLog = bin / "powershell.log";
  WriteWindowsFakes(bin.path(), psLog);
  // An existing key destination keeps its mode; the others are created.
  WriteFile(www / "site/privkey.pem", "old", 0640);

  // A certificate, as every public file must hold; its key is never needed here.
  const std::string dummyPem = SelfSignedPem("dummy.local").cert;
  server.PutCertificate({{"id", 1}, {"common_name", "shop.local"}, {"status", "PENDING"}});
  // Certificate 2 has its public files but no entry in the YAML below, so the missing
  // configuration is what its task reports.
  server.PutCertificate({{"id", 2},
                         {"common_name", "unlisted.local"},
                         {"files", {{"cert", dummyPem}, {"chain", dummyPem}, {"fullchain", dummyPem}}}});
  // Certificate 4 is the reverse: it has a YAML entry, but its chain and fullchain are absent.
  server.PutCertificate({{"id", 4}, {"common_name", "partial.local"}, {"files", {{"cert", dummyPem}}}});
  // Files for an Apache-style target are checked before they are placed: a
  // real pair.
  const PemPair reloadPair = SelfSignedPem("reload.local");
  server.PutCertificate({{"id", 6},
                         {"common_name", "reload.local"},
                         {"files",
                          {{"cert", reloadPair.cert},
                           {"chain", reloadPair.cert},
                           {"fullchain", reloadPair.cert},
                           {"privkey", reloadPair.key}}}});
  server.PutCertificate(
      {{"id", 7},
       {"common_name", "*.win.local"},
       {"files",
        {{"cert", dummyPem}, {"chain", dummyPem}, {"fullchain", dummyPem}, {"certpfx", "PFX-BYTES"}}}});
  // Certificate 3 is never put on the server; its file request is answered with 500 to exercise a
  // failed download.
  server.AddFault({.path = "/certificates/3/files", .status = 500});

  // The CSR task is queued ahead of the installs because certificate 1 is given no files here:
  // what gets installed is issued from the request this task uploads.
  const int64_t csr = server.AddTask(1, "CSR_UPDATE");
  const int64_t apache = server.AddTask(1, "CERT_INSTALL");
  // Queued twice to show that installing an unchanged set again gives the same report and still
  // runs the reload.
  const int64_t apacheAgain = server.AddTask(1, "CERT_INSTALL");
  const int64_t unlisted = server.AddTask(2, "CERT_INSTALL");
  const int64_t download = server.AddTask(3, "CERT_INSTALL");
  const int64_t partial = server.AddTask(4, "CERT_INSTALL");
  const int64_t reload = server.AddTask(6, "CERT_INSTALL");
  const int64_t windows = server.AddTask(7, "CERT_INSTALL");

  const std::string site = (www / "site").string();
  Agent agent;
  agent.WriteEnv("API_URL=" + server.BaseUrl() + "\nAPI_TOKEN=agent-token\nORG=Acme\n");
  // The reload of web-1 needs a shell for its >> and &&, and its test -s fails unless cert.pem is
  // already in place, so it also checks that files are copied before the reload. The type nginx of
  // edge has no installer, and the exit 3 of web-2 makes its reload fail.
  agent.WriteCertificatesYaml(
      "certificates:\n"
      "  - id: 1\n"
      "    installations:\n"
      "      - id: web-1\n"
      "        type: apache\n"
      "        config:\n"
      "          cert_path: " +
      site +
      "/cert.pem\n"
      "          chain_path: " +
      site +
      "/chain.pem\n"
      "          key_path: " +
      site +
      "/privkey.pem\n"
      "          reload: echo reloaded >> " +
      site + "/reload.log && test -s " + site +
      "/cert.pem\n"
      "      - id: edge\n"
      "        type: nginx\n"
      "  - id: 4\n"
      "    installations: []\n"
      "  - id: 6\n"
      "    installations:\n"
      "      - id: web-2\n"
      "        type: apache\n"
      "        config: {fullchain_path: " +
      site + "/full.pem, key_path: " + site +
      "/k2.pem, reload: exit 3}\n"
      "  - id: 7\n"
      "    installations:\n"
      "      - {id: iis-main, type: iis, config: {site: Default Web Site, hostname: portal}}\n"
      "      - {id: mail, type: windows_exchange}\n");
  // The folder of fakes comes first on PATH, so its powershell and iisreset are the ones found,
  // while the rest of PATH keeps the host's ordinary programs within reach.
  agent.Start({{"PATH", bin.str() + ":" + std::getenv("PATH")}});
  // Eight is the number of tasks queued above; failed tasks report too, so they count towards it.
  ASSERT_TRUE(server.WaitForRequests("/task/[0-9]+/report", 8, 90s)) << agent.Stdout() << agent.Stderr();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(5s), 0);

  EXPECT_EQ(Report(server, csr), R"({"status":"completed","report":{"csr_result":{"duration_ms":N}}})");
  // One success among two installations is enough for "completed"; the unknown type is told only
  // in its own result. Compare web-2 below, where 0 of 1 succeed and the task is "failed".
  const std::string apacheOk =
      R"({"status":"completed","report":{"summary":{"total":2,"success":1,"failed":1,"duration_ms":N},)"
      R"("installations_results":[{"id":"web-1","type":"apache","duration_ms":N,"message":""},)"
      R"({"id":"edge","type":"nginx","duration_ms":N,"message":"Unknown installer type: nginx"}]}})";
  EXPECT_EQ(Report(server, apache), apacheOk);
  EXPECT_EQ(Report(server, apacheAgain), apacheOk);
  // The delimiter x is needed because the text itself contains a parenthesis followed by a quote,
  // which would end a plain raw string early.
  EXPECT_EQ(
      Report(server, unlisted),
      R"x({"status":"failed","report":{"error":"certificate configuration not found (cert ID = 2)"}})x");
  EXPECT_EQ(Report(server, download), R"({"status":"failed","report":{"error":"URL PETICION: )" +
                                          server.BaseUrl() +
                                          R"(/certificates/3/files | error: 500 Internal Server Error"}})");
  // The set is checked before any installer runs, hence a total of 0 and no list of results.
  EXPECT_EQ(Report(server, partial),
            R"({"status":"failed","report":{"summary":{"total":0,"success":0,"failed":0,"duration_ms":N},)"
            R"("error":"invalid certificate: missing required files: [chain fullchain]"}})");
  // The reason appears twice: with the installer's prefix in the result of web-2, and without it
  // as the error of the whole task.
  EXPECT_EQ(Report(server, reload),
            R"({"status":"failed","report":{"summary":{"total":1,"success":0,"failed":1,"duration_ms":N},)"
            R"("installations_results":[{"id":"web-2","type":"apache","duration_ms":N,)"
            R"("message":"Apache install failed: apache reload failed: exit status 3"}],)"
            R"("error":"apache reload failed: exit status 3"}})");
  EXPECT_EQ(Report(server, windows),
            R"({"status":"completed","report":{"summary":{"total":2,"success":2,"failed":0,"duration_ms":N},)"
            R"("installations_results":[{"id":"iis-main","type":"iis","duration_ms":N,"message":""},)"
            R"({"id":"mail","type":"windows_exchange","duration_ms":N,"message":""}]}})");

  // The Apache-style target: the issued certificate for the agent's own key.
  const fs::path store = agent.BaseDir() / "data/certificates/shop.local_1";
  const fs::path key = agent.BaseDir() / "data/private/shop.local_1/new/key.key";
  auto issued = server.State()["issued"];
  // Two installs but a single issued certificate: the repeat did not lead to a new one.
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(ReadFile(www / "site/cert.pem"), std::string(issued[0]["cert"]));
  EXPECT_EQ(ReadFile(www / "site/cert.pem"), ReadFile(store / "cert/cert.pem"));
  EXPECT_EQ(ReadFile(www / "site/chain.pem"), ReadFile(server.CaFile()));
  EXPECT_EQ(ReadFile(www / "site/privkey.pem"), ReadFile(key));
  EXPECT_EQ(FileMode(www / "site/privkey.pem"), 0640u) << "an existing destination keeps its mode";
  // One line for each of the two Apache tasks of certificate 1.
  EXPECT_EQ(ReadFile(www / "site/reload.log"), "reloaded\nreloaded\n");
  EXPECT_EQ(FileMode(key), 0600u);
  for (const char* f : {"cert.pem", "chain.pem", "fullchain.pem", "cert.pfx"}) {
    EXPECT_TRUE(fs::exists(store / "cert" / f)) << f;
    EXPECT_EQ(FileMode(store / "cert" / f), 0600u) << f;
  }
  // The second installation of the same set rotated nothing: a backup of the
  // live set itself would have dropped the one before it.
  EXPECT_FALSE(fs::exists(store / "backup"));
  // With -nokeys and -clcerts openssl prints just the certificate that belongs to the key, so the
  // name found below is not taken from a CA certificate in the bundle.
  auto pfx = RunProgram({"openssl", "pkcs12", "-in", (store / "cert/cert.pfx").string(), "-passin",
                         "pass:", "-nokeys", "-clcerts"});
  ASSERT_EQ(pfx.status, 0) << pfx.output;
  EXPECT_NE(pfx.output.find("CN = shop.local"), std::string::npos) << pfx.output;

  // The failed reload ran after its files were copied; the new key file was made 0600.
  EXPECT_TRUE(fs::exists(www / "site/full.pem"));
  EXPECT_EQ(FileMode(www / "site/k2.pem"), 0600u);
  // The Windows targets went through powershell: IIS (4 scripts + 1 binding) and Exchange (4 scripts).
  const std::string scripts = ReadFile(psLog);
  EXPECT_NE(scripts.find("'IIS7HUMB'"), std::string::npos) << "thumbprint trimmed, inserted as a literal";
  // The YAML says portal and the binding says Portal: host names are matched without regard to
  // case, and the script uses the binding's own spelling.
  EXPECT_NE(scripts.find("-like '*:443:Portal'"), std::string::npos) << scripts;
  // The log holds the scripts sent, not the fake's answers, so 8443 could appear in it only if the
  // agent had picked that binding.
  EXPECT_EQ(scripts.find("8443"), std::string::npos) << "the binding without host name is not selected";
  EXPECT_NE(scripts.find("'EX7HUMB'"), std::string::npos) << "last line, carriage return removed";
  EXPECT_NE(agent.Stderr().find(
                "level=info msg=\"Windows Exchange certificate installation completed successfully\""),
            std::string::npos)
      << agent.Stderr();
  // The star of a wildcard name is not used in the folder name: *.win.local with id 7 becomes
  // _wc.win.local_7.
  EXPECT_TRUE(fs::exists(agent.BaseDir() / "data/certificates/_wc.win.local_7/cert/cert.pfx"));
}

}  // namespace
}  // namespace quendril::testing

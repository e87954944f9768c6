// A certificate carried all the way by the agent into a real web server: the
// key it makes, the certificate the server issues for it, the files it places,
// the reload it runs, and what a client is then shown.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <regex>

#include "tests/support/e2e.hpp"
#include "tests/support/nginx.hpp"

namespace quendril::testing {
namespace {

namespace fs = std::filesystem;

// What openssl says of a file (a key or a certificate), its status checked.
std::string OpenSsl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramResult r = RunProgram(argv);
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

// key_type ec-p256: the CSR_UPDATE makes a P-256 key, the server issues a
// certificate for it, the CERT_INSTALL places it into an Apache-style target
// that nginx serves, reloads nginx and verifies it there; a client of its
// own then sees that leaf, with the agent's EC key.
TEST(ServedCertificateTest, EcCertificateInstalledIntoNginxIsServed) {
  TempDir www;
  const fs::path fullchain = www / "live/fullchain.pem", key = www / "live/privkey.pem";
  const PemPair placeholder = SelfSignedPem("placeholder.quendril.test");
  WriteFile(fullchain, placeholder.cert);
  WriteFile(key, placeholder.key, 0600);
  Nginx nginx(fullchain, key);
  ASSERT_EQ(Fingerprint(WaitServed(nginx.Port(), placeholder.cert)), Fingerprint(placeholder.cert))
      << nginx.Log();

  DevServer server;
  server.PutCertificate({{"id", 9}, {"common_name", "ec.quendril.test"}, {"status", "PENDING"}});
  const int64_t csr = server.AddTask(9, "CSR_UPDATE");
  const int64_t install = server.AddTask(9, "CERT_INSTALL");
  Agent agent;
  agent.WriteEnv("API_URL=" + server.BaseUrl() + "\nAPI_TOKEN=agent-token\nORG=Acme\n");
  agent.WriteCertificatesYaml(
      "certificates:\n"
      "  - id: 9\n"
      "    key_type: ec-p256\n"
      "    installations:\n"
      "      - id: nginx\n"
      "        type: apache\n"
      "        config:\n"
      "          fullchain_path: " +
      fullchain.string() + "\n          key_path: " + key.string() + "\n          reload: \"" +
      nginx.Reload() + "\"\n          verify: " + nginx.Address() + "\n");
  agent.Start();
  ASSERT_TRUE(server.WaitForRequests("/task/" + std::to_string(install) + "/report", 1, 60s))
      << agent.Stdout() << agent.Stderr();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(10s), 0);

  auto report = [&](int64_t task) {
    auto sent = server.Requests("/task/" + std::to_string(task) + "/report");
    if (sent.size() != 1) return "<" + std::to_string(sent.size()) + " reports>";
    return std::regex_replace(std::string(sent[0]["body"]), std::regex(R"("duration_ms":\d+)"),
                              R"("duration_ms":N)");
  };
  EXPECT_EQ(report(csr), R"({"status":"completed","report":{"csr_result":{"duration_ms":N}}})");
  EXPECT_EQ(report(install),
            R"({"status":"completed","report":{"summary":{"total":1,"success":1,"failed":0,"duration_ms":N},)"
            R"("installations_results":[{"id":"nginx","type":"apache","duration_ms":N,"message":""}]}})")
      << agent.Stdout() << nginx.Log();

  // The agent's key is P-256, and the issued certificate is for it.
  const fs::path agentKey = agent.BaseDir() / "data/private/ec.quendril.test_9/new/key.key";
  EXPECT_NE(OpenSsl({"pkey", "-in", agentKey.string(), "-noout", "-text"}).find("NIST CURVE: P-256"),
            std::string::npos);
  auto issued = server.State()["issued"];
  ASSERT_EQ(issued.size(), 1u);
  const std::string certificate = issued[0]["cert"];
  EXPECT_EQ(ReadFile(key), ReadFile(agentKey));

  // What a client is shown: that certificate, whose public key is the agent's.
  const std::string served = WaitServed(nginx.Port(), certificate);
  ASSERT_EQ(Fingerprint(served), Fingerprint(certificate)) << served << nginx.Log();
  EXPECT_NE(Fingerprint(served), Fingerprint(placeholder.cert));
  TempDir look;
  WriteFile(look / "served.pem", served);
  const std::string text = OpenSsl({"x509", "-in", (look / "served.pem").string(), "-noout", "-text"});
  EXPECT_NE(text.find("Subject: CN = ec.quendril.test"), std::string::npos) << text;
  EXPECT_NE(text.find("Public Key Algorithm: id-ecPublicKey"), std::string::npos) << text;
  EXPECT_NE(text.find("NIST CURVE: P-256"), std::string::npos) << text;
  EXPECT_EQ(OpenSsl({"x509", "-in", (look / "served.pem").string(), "-noout", "-pubkey"}),
            OpenSsl({"pkey", "-in", agentKey.string(), "-pubout"}));
}

// A certificate and its key as a server sends them, issued by a CA of the
// test's own; `keyArgs` choose the key (after `openssl req`).
struct Issued {
  std::string cert, chain, key;
};
Issued IssueWithKey(const std::string& cn, const std::vector<std::string>& keyArgs) {
  TempDir dir;
  const std::string d = dir.str();
  OpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
           "2", "-subj", "/CN=Test CA", "-keyout", d + "/ca.key", "-out", d + "/ca.pem"});
  std::vector<std::string> request{"req"};
  request.insert(request.end(), keyArgs.begin(), keyArgs.end());
  request.insert(request.end(),
                 {"-nodes", "-subj", "/CN=" + cn, "-keyout", d + "/leaf.key", "-out", d + "/leaf.csr"});
  OpenSsl(request);
  OpenSsl({"x509", "-req", "-in", d + "/leaf.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
           "-CAcreateserial", "-days", "2", "-out", d + "/leaf.pem"});
  return {ReadFile(dir / "leaf.pem"), ReadFile(dir / "ca.pem"), ReadFile(dir / "leaf.key")};
}

// nginx's own configuration test between the new files and the reload, through
// the agent. A pair that the agent's checks accept but nginx refuses (a
// 512-bit RSA key, below what its TLS library takes) fails the task in nginx's
// words; rollback puts the previous files back byte for byte, and the server,
// never reloaded, goes on serving the previous certificate. A pair that nginx
// accepts lets the reload put it into service.
TEST(ServedCertificateTest, ConfigurationTestGuardsTheReload) {
  struct Case {
    const char* name;
    std::vector<std::string> key;
    bool refused;
  };
  const Case cases[] = {
      {"nginx -t refuses a 512-bit RSA key", {"-newkey", "rsa:512"}, true},
      {"nginx -t accepts a P-256 key", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir www;
    const fs::path live = www / "live", fullchain = live / "fullchain.pem", key = live / "privkey.pem";
    const fs::path reloaded = www / "reloaded";
    const PemPair previous = SelfSignedPem("previous.quendril.test");
    WriteFile(fullchain, previous.cert, 0644);
    WriteFile(key, previous.key, 0600);
    Nginx nginx(fullchain, key);
    ASSERT_EQ(Fingerprint(WaitServed(nginx.Port(), previous.cert)), Fingerprint(previous.cert))
        << nginx.Log();

    const Issued issued = IssueWithKey("guarded.quendril.test", c.key);
    DevServer server;
    server.PutCertificate({{"id", 12},
                           {"common_name", "guarded.quendril.test"},
                           {"status", "ISSUED"},
                           {"files",
                            {{"cert", issued.cert},
                             {"chain", issued.chain},
                             {"fullchain", issued.cert + issued.chain},
                             {"privkey", issued.key}}}});
    const int64_t install = server.AddTask(12, "CERT_INSTALL");
    Agent agent;
    agent.WriteEnv("API_URL=" + server.BaseUrl() + "\nAPI_TOKEN=agent-token\nORG=Acme\n");
    agent.WriteCertificatesYaml(
        "certificates:\n"
        "  - id: 12\n"
        "    installations:\n"
        "      - id: nginx\n"
        "        type: apache\n"
        "        config:\n"
        "          fullchain_path: " +
        fullchain.string() + "\n          key_path: " + key.string() + "\n          test: \"" +
        nginx.Command() + " -t\"\n          reload: \"" + nginx.Command() + " -s reload && touch " +
        reloaded.string() + "\"\n          rollback: true\n");
    agent.Start();
    ASSERT_TRUE(server.WaitForRequests("/task/" + std::to_string(install) + "/report", 1, 60s))
        << agent.Stdout() << agent.Stderr();
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(10s), 0);
    auto sent = server.Requests("/task/" + std::to_string(install) + "/report");
    ASSERT_EQ(sent.size(), 1u);
    const std::string body = sent[0]["body"];

    if (!c.refused) {
      EXPECT_EQ(
          std::regex_replace(body, std::regex(R"("duration_ms":\d+)"), R"("duration_ms":N)"),
          R"({"status":"completed","report":{"summary":{"total":1,"success":1,"failed":0,"duration_ms":N},)"
          R"("installations_results":[{"id":"nginx","type":"apache","duration_ms":N,"message":""}]}})")
          << agent.Stdout() << nginx.Log();
      EXPECT_TRUE(fs::exists(reloaded));
      EXPECT_EQ(ReadFile(fullchain), issued.cert + issued.chain);
      EXPECT_EQ(ReadFile(key), issued.key);
      EXPECT_EQ(Fingerprint(WaitServed(nginx.Port(), issued.cert)), Fingerprint(issued.cert)) << nginx.Log();
    } else {
      const nlohmann::json report = nlohmann::json::parse(body);
      EXPECT_EQ(report["status"], "failed") << body;
      EXPECT_EQ(report["report"]["summary"]["total"], 1) << body;
      EXPECT_EQ(report["report"]["summary"]["success"], 0) << body;
      EXPECT_EQ(report["report"]["summary"]["failed"], 1) << body;
      ASSERT_EQ(report["report"]["installations_results"].size(), 1u) << body;
      const std::string message = report["report"]["installations_results"][0]["message"];
      const std::string prefix = "Apache install failed: ";
      EXPECT_TRUE(message.starts_with(prefix +
                                      "apache configuration test failed: exit status 1; previous files "
                                      "restored; the reload was not run; its output: "))
          << message;
      // nginx's own words, from the end of what it wrote.
      EXPECT_NE(message.find("ee key too small"), std::string::npos) << message;
      EXPECT_TRUE(message.ends_with("/nginx.conf test failed")) << message;
      EXPECT_EQ(report["report"]["error"], message.substr(prefix.size())) << body;
      EXPECT_FALSE(fs::exists(reloaded));
      EXPECT_EQ(ReadFile(fullchain), previous.cert);
      EXPECT_EQ(ReadFile(key), previous.key);
      EXPECT_EQ(FileMode(fullchain), 0644u);
      EXPECT_EQ(FileMode(key), 0600u);
      EXPECT_EQ(Fingerprint(WaitServed(nginx.Port(), previous.cert)), Fingerprint(previous.cert))
          << nginx.Log();
    }
    for (const auto& entry : fs::directory_iterator(live)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "left behind: " << entry.path();
    }
  }
}

}  // namespace
}  // namespace quendril::testing

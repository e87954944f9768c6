// A certificate carried all the way by the agent into a real web server: the
// key it makes, the certificate the server issues for it, the files it places,
// the reload it runs, and what a client is then shown.
#include <gtest/gtest.h>

#include <csignal>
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

}  // namespace
}  // namespace quendril::testing

#include <gtest/gtest.h>

#include <regex>

#include "app/api/certificates/certificates.hpp"
#include "app/api/heartbeat/heartbeat.hpp"
#include "app/api/tasks/tasks.hpp"
#include "app/httpclient/client.hpp"
#include "tests/support/raw_server.hpp"
#include "tests/support/support.hpp"

namespace quendril::api {
namespace {

using testing::CaptureStdout;
using testing::RawServer;

RawServer::Reply Answer(const std::string& status, const std::string& body) {
  return {"HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
}

std::string RequestLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }
bool Has(const std::string& request, const std::string& header) {
  return std::regex_search(request, std::regex("\r\n" + header + "\r\n", std::regex::icase));
}

// Every endpoint against a server that answers with the given status and body.
class EndpointsTest : public ::testing::Test {
 protected:
  void Serve(std::string status, std::string body) {
    httpclient::SetDefault(httpclient::New({}));  // lets go of the old server's connections
    server_ = std::make_unique<RawServer>([=](const std::string&) { return Answer(status, body); });
    httpclient::SetDefault(httpclient::New({.url = server_->URL() + base_, .token = "agent-token"}));
  }
  std::string Last() { return server_->Requests().back(); }

  void TearDown() override { httpclient::SetDefault(httpclient::New({})); }

  std::string base_;
  std::unique_ptr<RawServer> server_;
};

TEST_F(EndpointsTest, URLsMethodsAndHeaders) {
  base_ = "/api/";  // a trailing slash gives two slashes, as configured
  Serve("200 OK", R"({"id":9,"common_name":"cn","files":{"privkey":"SECRET KEY"}})");
  CaptureStdout out;
  auto cert = certificates::GetCertificate(9);
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_EQ(cert->Files.PrivateKey, "SECRET KEY") << "the record keeps the key";
  EXPECT_EQ(RequestLine(Last()), "GET /api//certificates/9 HTTP/1.1");
  EXPECT_TRUE(Has(Last(), "X-Qd-Agent-Token: agent-token")) << "a client of its own, with the same token";
  EXPECT_FALSE(std::regex_search(Last(), std::regex("\r\nAccept:", std::regex::icase))) << Last();

  ASSERT_TRUE(certificates::Download(9));
  EXPECT_EQ(RequestLine(Last()), "GET /api//certificates/9/files HTTP/1.1");
  EXPECT_TRUE(Has(Last(), "X-Qd-Agent-Token: agent-token"));
  EXPECT_TRUE(Has(Last(), "Accept: application/json"));

  ASSERT_TRUE(certificates::UpdateCSR(9, "-----BEGIN CSR-----\nAB\n-----END CSR-----\n"));
  EXPECT_EQ(RequestLine(Last()), "PATCH /api//certificates/9/csr HTTP/1.1");
  EXPECT_TRUE(Last().ends_with(R"({"csr":"-----BEGIN CSR-----\nAB\n-----END CSR-----\n"})")) << Last();

  ASSERT_TRUE(tasks::GetTask());
  EXPECT_EQ(RequestLine(Last()), "GET /api//get-task HTTP/1.1");

  task::TaskResponse r{"failed", {}};
  ASSERT_TRUE(tasks::ReportTask(42, r));
  EXPECT_EQ(RequestLine(Last()), "POST /api//task/42/report HTTP/1.1");
  EXPECT_TRUE(Last().ends_with(R"({"status":"failed","report":{}})"));

  ASSERT_TRUE(heartbeat::Heartbeat());
  EXPECT_EQ(RequestLine(Last()), "POST /api//heartbeat HTTP/1.1");
  EXPECT_TRUE(Last().ends_with(std::string(R"({"version":")") + QUENDRIL_VERSION + R"("})"));

  EXPECT_EQ(out.Take(),
            "Certificate: {ID:9 Status: CommonName:cn CertExpiryDate: CertExpiryDays:0 "
            "Files:{Cert: Chain: FullChain: CertPFX: PrivateKey:}}\n"
            "Se le ha actualizado el CSR al certificado: 9, con cn: cn\n");
}

TEST_F(EndpointsTest, StatusErrors) {
  for (const std::string status :
       {"404 Not Found", "201 Created", "204 No Content", "500 Internal Server Error"}) {
    Serve(status, "{}");
    const std::string url = server_->URL();
    EXPECT_EQ(certificates::GetCertificate(1).error().Message(), "API error: " + status);
    EXPECT_EQ(certificates::Download(1).error().Message(),
              "URL PETICION: " + url + "/certificates/1/files | error: " + status);
    EXPECT_EQ(certificates::UpdateCSR(1, "x").error().Message(),
              "URL PETICION: " + url + "/certificates/1/csr | API error: " + status + "\n");
    EXPECT_EQ(tasks::GetTask().error().Message(), "API error: " + status);
    EXPECT_EQ(tasks::ReportTask(7, {}).error().Message(),
              "URL PETICION: " + url + "/task/7/report | API error: " + status);
    EXPECT_EQ(heartbeat::Heartbeat().error().Message(), "API error: " + status);
  }
}

TEST_F(EndpointsTest, BodiesThatDoNotDecode) {
  for (const std::string body : {"", "[1]", "<html>", "{\"id\":"}) {
    Serve("200 OK", body);
    EXPECT_FALSE(tasks::GetTask()) << body;
    EXPECT_FALSE(tasks::ReportTask(1, {})) << body;
    EXPECT_FALSE(certificates::Download(1)) << body;
    EXPECT_FALSE(certificates::UpdateCSR(1, "x")) << body;
    EXPECT_TRUE(heartbeat::Heartbeat()) << "the heartbeat's answer is not read";
  }
  Serve("200 OK", "");
  EXPECT_EQ(tasks::GetTask().error().Message(), "EOF");
  Serve("200 OK", R"({"task":{"id":"42"}})");
  EXPECT_FALSE(tasks::GetTask());
  Serve("200 OK", R"({"id":1,"cert_expiry_date_timestamp":1700000000})");
  EXPECT_FALSE(certificates::GetCertificate(1));
}

TEST_F(EndpointsTest, EmptyObjectsAreNoTaskAndStillSucceed) {
  for (const std::string body : {"{}", R"({"task":null})"}) {
    Serve("200 OK", body);
    auto t = tasks::GetTask();
    ASSERT_TRUE(t) << body;
    EXPECT_FALSE(t->has_value()) << body;
  }
  Serve("200 OK", "{}");
  CaptureStdout out;
  EXPECT_TRUE(certificates::UpdateCSR(5, "x"));
  EXPECT_EQ(out.Take(), "Se le ha actualizado el CSR al certificado: 0, con cn: \n");
}

TEST_F(EndpointsTest, NoBaseURL) {
  httpclient::SetDefault(httpclient::New({.token = "agent-token"}));
  EXPECT_EQ(tasks::GetTask().error().Message(), "Get \"/get-task\": unsupported protocol scheme \"\"");
  EXPECT_EQ(certificates::GetCertificate(3).error().Message(),
            "Get \"/certificates/3\": unsupported protocol scheme \"\"");
  auto download = certificates::Download(3);
  EXPECT_EQ(download.error().Message(),
            "URL PETICION: /certificates/3/files | error: Get \"/certificates/3/files\": unsupported "
            "protocol scheme \"\"");
  ASSERT_NE(download.error().Cause(), nullptr) << "the exchange error stays attached";
  EXPECT_EQ(heartbeat::Heartbeat().error().Message(),
            "Post \"/heartbeat\": unsupported protocol scheme \"\"");
}

// The record line shows neither secret: a PFX bundle with an empty password is
// the private key in another form. Server text keeps to its place in the line;
// only the files' own line breaks survive.
TEST(FormatRecordTest, NoSecretsAndNoForgedLines) {
  struct Case {
    const char* what;
    certificates::Certificate cert;
    std::string line;
  };
  const Case cases[] = {
      {"ordinary record",
       {.ID = 3,
        .Status = "ISSUED",
        .CommonName = "*.shop.example",
        .CertExpiryDate = "2027-01-01",
        .CertExpiryDays = 90,
        .Files = {.Cert = "-----BEGIN CERTIFICATE-----\r\nAB\r\n",
                  .Chain = "C\nD",
                  .FullChain = "F",
                  .CertPFX = "MIIKPQIBAzCCCgcGCSqGSIb3DQEHAaCCCfgEggn0SECRET",
                  .PrivateKey = "-----BEGIN PRIVATE KEY-----\nSECRET"}},
       "{ID:3 Status:ISSUED CommonName:*.shop.example CertExpiryDate:2027-01-01 CertExpiryDays:90 "
       "Files:{Cert:-----BEGIN CERTIFICATE-----\r\nAB\r\n Chain:C\\nD FullChain:F CertPFX: PrivateKey:}}"},
      {"forged values",
       {.ID = 4,
        .Status = "ok\r",
        .CommonName = "x.example\n*** TASK 9, TYPE: CERT_INSTALL",
        .CertExpiryDate = "\x1b[2J",
        .CertExpiryDays = 0,
        .Files = {.Cert = "A\n\x1b[31mB",
                  .Chain = "\xc2\x9b",
                  .FullChain = "\x07",
                  .CertPFX = "P\n",
                  .PrivateKey = ""}},
       "{ID:4 Status:ok\\r CommonName:x.example\\n*** TASK 9, TYPE: CERT_INSTALL CertExpiryDate:\\x1b[2J "
       "CertExpiryDays:0 Files:{Cert:A\\n\\x1b[31mB Chain:\\u009b FullChain:\\a CertPFX: PrivateKey:}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(certificates::FormatRecord(c.cert), c.line);
  }
}

}  // namespace
}  // namespace quendril::api

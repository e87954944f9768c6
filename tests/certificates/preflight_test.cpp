#include "app/certificates/preflight.hpp"

#include <gtest/gtest.h>

#include "tests/store/store_fixture.hpp"

namespace quendril::certificates {
namespace {

using testing::ReadFile;

TEST(PreflightTest, RecordMustBeTheRequestedCertificate) {
  Certificate record;
  record.ID = 30;
  EXPECT_TRUE(CheckID(record, 30).has_value());
  auto other = CheckID(record, 31);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(), "the server sent certificate 30 when certificate 31 was asked for");
}

TEST(PreflightTest, PairChecks) {
  testing::TempDir dir;
  testing::SelfSigned(dir / "a", "a.example");
  testing::SelfSigned(dir / "b", "b.example");
  const std::string certA = ReadFile(dir / "a/cert.pem"), keyA = ReadFile(dir / "a/key.pem");
  const std::string certB = ReadFile(dir / "b/cert.pem"), keyB = ReadFile(dir / "b/key.pem");
  // EC pairs, as key_type ec-p256 and ec-p384 make them.
  for (const auto& [name, curve] : {std::pair("e", "P-256"), std::pair("f", "P-384")}) {
    testing::OpenSSL({"req", "-x509", "-newkey", "ec", "-pkeyopt", std::string("ec_paramgen_curve:") + curve,
                      "-nodes", "-keyout", (dir / (std::string(name) + ".key")).string(), "-out",
                      (dir / (std::string(name) + ".pem")).string(), "-days", "2", "-subj",
                      "/CN=ec.example"});
  }
  const std::string certE = ReadFile(dir / "e.pem"), keyE = ReadFile(dir / "e.key");
  const std::string certF = ReadFile(dir / "f.pem"), keyF = ReadFile(dir / "f.key");
  const auto now = std::chrono::system_clock::now();
  auto files = [](std::string cert, std::string fullChain) {
    return CertificateFiles{.Cert = std::move(cert),
                            .Chain = "",
                            .FullChain = std::move(fullChain),
                            .CertPFX = "",
                            .PrivateKey = ""};
  };
  struct Case {
    const char* what;
    CertificateFiles files;
    std::string key;
    std::chrono::system_clock::time_point at;
    std::string want;  // "" passes; otherwise the start of the reason
  };
  const Case cases[] = {
      {"sound", files(certA, certA + certB), keyA, now, ""},
      {"full chain only", files("", certA + certB), keyA, now, ""},
      // Absent files are the installers' to report in their own words.
      {"no key yet", files(certA, certA), "", now, ""},
      {"nothing sent", files("", ""), keyA, now, ""},
      {"other key", files(certA, certA), keyB, now, "private key does not match the certificate"},
      {"key unreadable", files(certA, ""), "not a key", now, "private key does not parse: "},
      {"chain starts elsewhere", files(certA, certB + certA), keyA, now,
       "full chain does not begin with the certificate"},
      {"not a certificate", files("garbage", certA), keyA, now, "certificate does not parse: "},
      {"expired", files(certA, certA), keyA, now + std::chrono::days(3), "certificate expired on "},
      {"EC P-256", files(certE, certE), keyE, now, ""},
      {"EC P-384, full chain only", files("", certF + certA), keyF, now, ""},
      {"EC key of another curve", files(certE, certE), keyF, now,
       "private key does not match the certificate"},
      {"RSA key for an EC certificate", files(certE, certE), keyA, now,
       "private key does not match the certificate"},
      {"EC key for an RSA certificate", files(certA, certA), keyE, now,
       "private key does not match the certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = CheckPair(c.files, c.key, c.at);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
    }
  }
}

}  // namespace
}  // namespace quendril::certificates

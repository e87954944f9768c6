#include "app/certificates/preflight.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/store/store_fixture.hpp"
#include "tests/support/e2e.hpp"

namespace quendril::certificates {
namespace {

namespace fs = std::filesystem;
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
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Past 2262, where a nanosecond time point wraps: a certificate made to last
  // and one with RFC 5280's end for no well-defined expiration.
  testing::OpenSSL({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", (dir / "long.key").string(), "-out", (dir / "long.pem").string(), "-days",
                    "2900000", "-subj", "/CN=long.example"});
  const std::string certLong = ReadFile(dir / "long.pem"), keyLong = ReadFile(dir / "long.key");
  const testing::PemPair forever = testing::SelfSignedPemUntil("forever.example", "99991231235959Z");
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
    std::chrono::sys_seconds at;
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
      {"valid into the 9960s", files(certLong, certLong), keyLong, now, ""},
      {"valid to 9999-12-31T23:59:59Z", files(forever.cert, forever.cert), forever.key, now, ""},
      {"expired in the 9990s", files(certLong, certLong), keyLong,
       std::chrono::sys_days(std::chrono::year(9990) / 1 / 1), "certificate expired on 99"},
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

// The text with every line ending in CRLF and trailing blanks.
std::string Loose(const std::string& pem) {
  std::string out;
  for (char c : pem) out += c == '\n' ? std::string(" \t\r\n") : std::string(1, c);
  return out;
}

// The same PEM text under another label: the bytes of one kind in the armour of another.
std::string Relabeled(const std::string& pem, const std::string& from, const std::string& to) {
  std::string out = pem;
  for (const std::string edge : {"BEGIN ", "END "}) {
    const size_t at = out.find(edge + from + "-----");
    if (at != std::string::npos) out.replace(at + edge.size(), from.size(), to);
  }
  return out;
}

// Public files hold certificates and nothing else, whichever of the three
// carries the rest; the key file holds one key. What is refused is named with
// the file and the line, never quoted.
TEST(PreflightTest, FilesHoldOnlyWhatBelongsInThem) {
  testing::TempDir dir;
  testing::SelfSigned(dir / "a", "a.example");
  testing::SelfSigned(dir / "b", "b.example");
  const std::string certA = ReadFile(dir / "a/cert.pem"), certB = ReadFile(dir / "b/cert.pem");
  const std::string key = ReadFile(dir / "a/key.pem");  // PKCS#8, "PRIVATE KEY"
  const fs::path keyFile = dir / "a/key.pem";
  // Each made into a file: openssl says "writing RSA key" on the way.
  auto made = [&](const std::string& name, std::vector<std::string> args) {
    args.push_back("-out");
    args.push_back((dir / name).string());
    testing::OpenSSL(args);
    return ReadFile(dir / name);
  };
  const std::string rsaKey = made("rsa.key", {"rsa", "-in", keyFile.string(), "-traditional"});
  const std::string encrypted = made(
      "p8.key", {"pkcs8", "-topk8", "-in", keyFile.string(), "-v2", "aes-256-cbc", "-passout", "pass:x"});
  const std::string oldEncrypted =
      made("old.key", {"rsa", "-in", keyFile.string(), "-traditional", "-aes128", "-passout", "pass:x"});
  const std::string ecKey =
      made("ec.key", {"ecparam", "-genkey", "-name", "prime256v1"});  // with its parameters
  ASSERT_TRUE(ecKey.starts_with("-----BEGIN EC PARAMETERS-----")) << ecKey;
  const std::string crl = "-----BEGIN X509 CRL-----\nMIIB\n-----END X509 CRL-----\n";
  const std::string keyAsCert = Relabeled(key, "PRIVATE KEY", "CERTIFICATE");
  const size_t certLines = static_cast<size_t>(std::count(certA.begin(), certA.end(), '\n'));
  const std::string afterCA = std::to_string(certLines + 1);

  struct Case {
    const char* what;
    std::string text;
    std::string want;  // "" passes; otherwise the error after "<file> holds "
  };
  const Case publicCases[] = {
      {"a certificate", certA, ""},
      {"certificates among blank lines, CRLF and trailing blanks", "\n\n" + Loose(certA) + " \n\t\n" + certB,
       ""},
      {"the key after the CA", certA + key, "a private key (BEGIN PRIVATE KEY on line " + afterCA + ")"},
      {"the key alone", key, "a private key (BEGIN PRIVATE KEY on line 1)"},
      {"the key before another block", key + crl, "a private key (BEGIN PRIVATE KEY on line 1)"},
      {"a key after another block", crl + certA + key,
       "a private key (BEGIN PRIVATE KEY on line " + std::to_string(certLines + 4) + ")"},
      {"an RSA key of the old form", certA + rsaKey,
       "a private key (BEGIN RSA PRIVATE KEY on line " + afterCA},
      {"an EC key with its parameters", ecKey, "a private key (BEGIN EC PRIVATE KEY on line 4)"},
      {"an encrypted key", encrypted, "a private key (BEGIN ENCRYPTED PRIVATE KEY on line 1)"},
      {"a key's bytes in a certificate's armour", certA + keyAsCert,
       "a block that is not a certificate (BEGIN CERTIFICATE on line " + afterCA + ")"},
      {"another kind of block", certA + crl,
       "another kind of block (BEGIN X509 CRL on line " + afterCA + ")"},
      {"text after the certificate", certA + "CERT a.example\n",
       "text outside a PEM block on line " + afterCA},
      {"text before the certificate", "subject=/CN=a.example\n" + certA,
       "text outside a PEM block on line 1"},
      {"an indented BEGIN line", "  " + certA, "text outside a PEM block on line 1"},
      {"a lower-case label", Relabeled(certA, "CERTIFICATE", "certificate"),
       "text outside a PEM block on line 1"},
      {"no END line", certA.substr(0, certA.rfind("-----END")),
       "a CERTIFICATE block (line 1) without its END line"},
      {"an END of another kind", certA.substr(0, certA.rfind("-----END")) + "-----END X509 CRL-----\n",
       "a CERTIFICATE block (line 1) ended by END X509 CRL (line " + std::to_string(certLines) + ")"},
      {"a header inside the block",
       "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n" + certA.substr(28),
       "a line that is not base64 (line 2) in the CERTIFICATE block of line 1"},
  };
  for (const std::string field : {"cert", "chain", "fullchain"}) {
    for (const Case& c : publicCases) {
      SCOPED_TRACE(field + ": " + c.what);
      CertificateFiles files{
          .Cert = certA, .Chain = certB, .FullChain = certA + certB, .CertPFX = "", .PrivateKey = key};
      (field == "cert" ? files.Cert : field == "chain" ? files.Chain : files.FullChain) = c.text;
      auto r = CheckContents(files);
      if (c.want.empty()) {
        EXPECT_TRUE(r.has_value()) << r.error().Message();
        continue;
      }
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Message().starts_with(field + " holds " + c.want)) << r.error().Message();
      EXPECT_EQ(r.error().Message().find(key.substr(28, 20)), std::string::npos)
          << "the key's text was quoted";
    }
  }

  const Case keyCases[] = {
      {"a PKCS#8 key", key, ""},
      {"an RSA key of the old form, CRLF lines", Loose(rsaKey), ""},
      {"an EC key after its parameters", ecKey, ""},
      {"two keys", key + rsaKey, "2 private keys; one belongs there"},
      {"the key and its certificate", key + certA,
       "another kind of block (BEGIN CERTIFICATE on line " +
           std::to_string(std::count(key.begin(), key.end(), '\n') + 1) +
           "); only the private key belongs there"},
      {"an encrypted key", encrypted, "an encrypted key (BEGIN ENCRYPTED PRIVATE KEY on line 1)"},
      {"a key encrypted the old way", oldEncrypted,
       "a line that is not base64 (line 2) in the RSA PRIVATE KEY block of line 1"},
      {"a certificate's bytes in a key's armour", Relabeled(certA, "CERTIFICATE", "PRIVATE KEY"),
       "a block that is not a private key (BEGIN PRIVATE KEY on line 1): "},
      {"blanks only", " \n", "no private key"},
      {"text after the key", key + "# the key\n", "text outside a PEM block on line "},
  };
  for (const Case& c : keyCases) {
    SCOPED_TRACE(std::string("privkey: ") + c.what);
    auto r = CheckContents(
        CertificateFiles{.Cert = certA, .Chain = "", .FullChain = "", .CertPFX = "", .PrivateKey = c.text});
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Message().starts_with("privkey holds " + c.want)) << r.error().Message();
  }

  // What was not sent is the required-files check's to name.
  EXPECT_TRUE(CheckContents({}).has_value());
}

}  // namespace
}  // namespace quendril::certificates

// Reading certificates and keys with the TLS library, held against what the
// real openssl made and says of the same files.

#include "app/pki/pki.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/utils/utc/utc.hpp"
#include "tests/store/store_fixture.hpp"

namespace quendril::pki {
namespace {

namespace fs = std::filesystem;
using testing::OpenSSL;
using testing::ReadFile;

// One certificate and key in both forms: the text goes to the functions under test, the paths to
// the openssl command that gives the expected answer.
struct Made {
  std::string cert, key;
  fs::path certFile, keyFile;
};

// Gives each test its own temporary directory and a way to fill it with certificates. The test
// framework builds a new fixture for every test, so names can repeat between tests. Within one
// test, calling Make again with the same name overwrites the earlier files, but the text already
// read into a Made stays valid.
class PkiTest : public ::testing::Test {
 protected:
  // A self-signed certificate with a quick key, made by the real openssl for
  // `subject`; `extra` goes on its command line.
  Made Make(const std::string& name, const std::string& subject, const std::vector<std::string>& extra = {}) {
    const fs::path key = dir_ / (name + ".key"), cert = dir_ / (name + ".pem");
    std::vector<std::string> args = {
        "req",    "-x509",   "-newkey",    "ec",   "-pkeyopt",    "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", key.string(), "-out", cert.string(), "-days",
        "30",     "-subj",   subject};
    // The extra options follow the complete basic command, so they can add a serial number or an
    // extension without the callers repeating the rest.
    args.insert(args.end(), extra.begin(), extra.end());
    OpenSSL(args);
    return {ReadFile(cert), ReadFile(key), cert, key};
  }

  testing::TempDir dir_;
};

TEST_F(PkiTest, ReadsTheFirstCertificateAndTellsWhetherAKeyBelongsToIt) {
  // The serial is given in hexadecimal, and the check below expects the same digits in upper case
  // without the "0x" prefix.
  Made shop = Make("shop", "/CN=shop.example", {"-set_serial", "0x1A2B3C"});
  Made other = Make("other", "/CN=other.example", {"-set_serial", "7"});

  auto facts = ReadCertificate(shop.cert);
  ASSERT_TRUE(facts) << facts.error().Message();
  EXPECT_EQ(facts->CommonName, "shop.example");
  EXPECT_EQ(facts->Serial, "1A2B3C");
  // The literal parts of openssl's line are put into the format string, so the whole output is
  // compared, down to the second and the final newline.
  EXPECT_EQ(OpenSSL({"x509", "-noout", "-enddate", "-dateopt", "iso_8601", "-in", shop.certFile.string()}),
            FormatUTC(facts->NotAfter, "notAfter=%Y-%m-%d %H:%M:%SZ\n"));

  // A combined file: the key block before the certificate is skipped.
  auto combined = ReadCertificate(shop.key + shop.cert + other.cert);
  ASSERT_TRUE(combined) << combined.error().Message();
  EXPECT_EQ(combined->CommonName, "shop.example");

  // The answer is compared with a bool because the result's own truth only tells whether there is
  // an answer. A key that does not belong gives a successful result holding false, whereas
  // unreadable input gives an error.
  EXPECT_EQ(KeyMatches(shop.cert, shop.key), true);
  EXPECT_EQ(KeyMatches(shop.cert, other.key), false);
  EXPECT_EQ(SameFirstCertificate(shop.cert, shop.cert + other.cert), true);
  // Only the first block of each text counts: shop.cert is present in the second text too, but
  // comes after another certificate.
  EXPECT_EQ(SameFirstCertificate(shop.cert, other.cert + shop.cert), false);

  // The library's reason reaches the operator through the task's report.
  struct Bad {
    const char* name;
    std::string cert, key;
    const char* want;
  };
  // Each row spoils one input and leaves the other good, so the prefix shows which of the two was
  // refused. What follows the colon is the library's own reason, and a key in the certificate's
  // place reads the same as no certificate at all.
  const Bad bad[] = {
      {"no certificate", "not a pem\n", shop.key, "no certificate: no start line"},
      {"nothing at all", "", shop.key, "no certificate: no start line"},
      {"a key where the certificate should be", shop.key, shop.key, "no certificate: no start line"},
      {"a certificate whose body is not base64",
       "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", shop.key,
       "no certificate: bad base64 decode"},
      {"no key", shop.cert, "garbage\n", "no private key: unsupported"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    auto matches = KeyMatches(b.cert, b.key);
    ASSERT_FALSE(matches);
    EXPECT_EQ(matches.error().Message(), b.want);
  }
  EXPECT_FALSE(ReadCertificate(""));
  EXPECT_FALSE(SameFirstCertificate(shop.cert, "not a pem\n"));

  // A passphrase-protected key fails at once instead of asking for the passphrase.
  OpenSSL({"pkey", "-in", shop.keyFile.string(), "-aes256", "-passout", "pass:secret", "-out",
           (dir_ / "locked.key").string()});
  auto locked = KeyMatches(shop.cert, ReadFile(dir_ / "locked.key"));
  ASSERT_FALSE(locked);
  // Only the prefix is fixed here; the reason after it is left open.
  EXPECT_TRUE(locked.error().Message().starts_with("no private key: ")) << locked.error().Message();
}

TEST_F(PkiTest, TheNameAClientAsksFor) {
  struct Case {
    const char* what;
    std::string subject;
    std::vector<std::string> extra;
    std::string want;
  };
  // The first DNS name wins even when an IP address is listed before it, and the common name is
  // used only when there is no DNS name. With neither, the call succeeds with an empty name, while
  // text that is no certificate is an error.
  const Case cases[] = {
      {"the common name without DNS names", "/CN=shop.example", {}, "shop.example"},
      {"the first DNS name before the common name",
       "/CN=Shop",
       {"-addext", "subjectAltName=IP:192.0.2.1,DNS:www.shop.example,DNS:shop.example"},
       "www.shop.example"},
      {"the common name when the alternative names hold no DNS name",
       "/CN=shop.example",
       {"-addext", "subjectAltName=IP:192.0.2.1"},
       "shop.example"},
      {"neither", "/O=Acme", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Made m = Make("name", c.subject, c.extra);
    auto name = NameOf(m.cert);
    ASSERT_TRUE(name) << name.error().Message();
    EXPECT_EQ(*name, c.want);
  }
  EXPECT_FALSE(NameOf("not a pem\n"));
}

// What verification says of a certificate that a server presented, as openssl
// shows the same certificate.
TEST_F(PkiTest, SubjectAndFingerprintAsOpensslShowsThem) {
  // The subject is chosen for its escaping. RFC 2253 form reverses the order and escapes the comma
  // and the bytes outside ASCII, giving L=K\C3\B6ln,O=Acme\, Inc.,CN=shop.example. "-utf8" makes
  // openssl read the two bytes of the umlaut as one character.
  Made m = Make("shown", "/CN=shop.example/O=Acme, Inc./L=K\xC3\xB6ln", {"-utf8"});
  auto cert = FirstCertificate(m.cert);
  ASSERT_TRUE(cert) << cert.error().Message();
  // The pointer from get() is only borrowed, so cert has to stay alive through both comparisons.
  EXPECT_EQ("subject=" + Subject(cert->get()) + "\n",
            OpenSSL({"x509", "-noout", "-subject", "-nameopt", "RFC2253", "-in", m.certFile.string()}));
  EXPECT_EQ("sha256 Fingerprint=" + Fingerprint(cert->get()) + "\n",
            OpenSSL({"x509", "-noout", "-fingerprint", "-sha256", "-in", m.certFile.string()}));
}

}  // namespace
}  // namespace quendril::pki

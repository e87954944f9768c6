#include "app/certificates/summary.hpp"

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace quendril::certificates {
namespace {

std::string printed(const Certificate& c) {
  testing::CaptureStdout out;
  Print(c);
  return out.Take();
}

TEST(CertificatePrintTest, SummaryLines) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIDdzCCAl+gAwIBAgIUQ";
  const std::string forty(40, 'a');
  // "é" is two bytes; the cut after byte 40 falls inside the 21st one.
  std::string accents;
  for (int i = 0; i < 21; ++i) accents += "é";

  struct Case {
    const char* what;
    Certificate cert;
    std::string files;  // the lines from Cert to PrivateKey
    std::string head;   // the lines from ID to Expiry Days
  };
  const std::string head42 =
      "  ID:           42\n"
      "  Common Name:  intranet\n"
      "  Status:       issued\n"
      "  Expiry Date:  2026-01-01T00:00:00Z\n"
      "  Expiry Days:  -3\n";
  Certificate full{.ID = 42,
                   .Status = "issued",
                   .CommonName = "intranet",
                   .CertExpiryDate = "2026-01-01T00:00:00Z",
                   .CertExpiryDays = -3,
                   .Files = {.Cert = pem,
                             .Chain = forty,
                             .FullChain = forty + "b",
                             .CertPFX = accents,
                             .PrivateKey = "-----BEGIN PRIVATE KEY-----\nSECRET"}};
  const Case cases[] = {
      {"shortened members, hidden key", full,
       "  Cert:         -----BEGIN CERTIFICATE-----\nMIIDdzCCAl+g...\n"
       "  Chain:        " +
           forty +
           "\n"
           "  FullChain:    " +
           forty +
           "...\n"
           "  CertPFX:      " +
           accents.substr(0, 40) +
           "...\n"
           "  PrivateKey:   \n",
       head42},
      {"empty record", Certificate{},
       "  Cert:         (empty)\n"
       "  Chain:        (empty)\n"
       "  FullChain:    (empty)\n"
       "  CertPFX:      (empty)\n"
       "  PrivateKey:   (empty)\n",
       "  ID:           0\n"
       "  Common Name:  \n"
       "  Status:       \n"
       "  Expiry Date:  \n"
       "  Expiry Days:  0\n"},
      // Server text cannot write a line of its own or drive the terminal: the
      // one-line values show every control character escaped, the files keep
      // their line breaks only, and a character that the cut splits shows as
      // the escape of its first byte.
      {"control characters",
       {.ID = 1,
        .Status = "ok\r\x1b[2J",
        .CommonName = "x.example\n*** TASK 9, TYPE: CERT_INSTALL",
        .CertExpiryDate = "\xc2\x9b"
                          "31m",
        .Files = {.Cert = "-----BEGIN\r\n\x1b]0;t\x07",
                  .Chain = std::string(39, 'c') + "é",
                  .FullChain = "",
                  .CertPFX = "",
                  .PrivateKey = "\x1b[2J"}},
       // Not PEM: its line breaks are escaped like the rest.
       "  Cert:         -----BEGIN\\r\\n\\x1b]0;t\\a\n"
       "  Chain:        " +
           std::string(39, 'c') +
           "\\xc3...\n"
           "  FullChain:    (empty)\n"
           "  CertPFX:      (empty)\n"
           "  PrivateKey:   \n",
       "  ID:           1\n"
       "  Common Name:  x.example\\n*** TASK 9, TYPE: CERT_INSTALL\n"
       "  Status:       ok\\r\\x1b[2J\n"
       "  Expiry Date:  \\u009b31m\n"
       "  Expiry Days:  0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(printed(c.cert),
              "=== Certificate ===\n" + c.head + "  --- Files ---\n" + c.files + "===================\n");
  }
  // Text fields are never shortened.
  Certificate longName;
  longName.CommonName = std::string(60, 'n');
  EXPECT_NE(printed(longName).find("  Common Name:  " + longName.CommonName + "\n"), std::string::npos);
}

// On the journal each line of the record, the lines inside a PEM value too,
// carries the info priority; the journal would give a line without one the
// default, whatever the record's first line said.
TEST(CertificatePrintTest, EveryLineOnTheJournalIsInfo) {
  Certificate c;
  c.ID = 7;
  c.Files.Cert = "-----BEGIN CERTIFICATE-----\nMIIDdzCCAl+g";
  const std::string off = printed(c);
  testing::CaptureStdout out;
  testing::AsJournal journal(1);
  Print(c);
  const std::string on = out.Take();
  EXPECT_NE(on.find("\n<6>  Cert:         -----BEGIN CERTIFICATE-----\n<6>MIIDdzCCAl+g\n<6>  Chain:"),
            std::string::npos)
      << on;
  std::string stripped;
  for (const std::string& line : testing::SplitLines(on)) {
    EXPECT_TRUE(line.starts_with("<6>")) << line;
    stripped += line.substr(3) + "\n";
  }
  EXPECT_EQ(stripped, off);
}

TEST(CertificateValidateTest, RequiredFiles) {
  struct Case {
    CertificateFiles files;
    std::string error;
  };
  const Case cases[] = {
      {{.Cert = "c", .Chain = "ch", .FullChain = "f", .CertPFX = "", .PrivateKey = ""}, ""},
      {{.Cert = " ", .Chain = " ", .FullChain = " ", .CertPFX = "", .PrivateKey = ""}, ""},
      {{.Cert = "c", .Chain = "", .FullChain = "f", .CertPFX = "p", .PrivateKey = "k"},
       "invalid certificate: missing required files: [chain]"},
      {{.Cert = "c", .Chain = "", .FullChain = "", .CertPFX = "", .PrivateKey = ""},
       "invalid certificate: missing required files: [chain fullchain]"},
      {{}, "invalid certificate: missing required files: [cert chain fullchain]"},
  };
  for (const auto& c : cases) {
    auto r = ValidateFiles(c.files);
    EXPECT_EQ(r ? "" : r.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace quendril::certificates

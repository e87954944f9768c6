#include "app/csr/generator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "app/config/certificates.hpp"
#include "app/utils/print/print.hpp"
#include "tests/store/store_fixture.hpp"

namespace quendril::csr {
namespace {

namespace fs = std::filesystem;
using testing::CaptureStdout;
using testing::FileMode;
using testing::ReadFile;
using testing::ScopedEnv;

// Generate as a task calls it, each with an operation of its own.
Result<std::string> Generate(int64_t id, const std::string& domain, const KeyChoice& key,
                             const config::Subject& subject) {
  store::Operation operation("CSR_UPDATE", 1);
  return csr::Generate(id, domain, key, subject, operation);
}
Result<std::string> Generate(int64_t id, const std::string& domain, const config::Subject& subject) {
  return Generate(id, domain, ConfiguredFor(id), subject);
}

class CsrGenerateTest : public testing::StoreBase {
 protected:
  const config::Subject subject_{
      .org = "Example Org", .country = "DE", .state = "Berlin", .locality = "Berlin"};

  static long entries(const fs::path& dir) {
    return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  }
  std::string subjectOf(const fs::path& csr) {
    return testing::OpenSSL({"req", "-in", csr.string(), "-noout", "-subject"});
  }
};

TEST_F(CsrGenerateTest, EachRunKeepsOneBackupGeneration) {
  const fs::path key = data("private/intranet_42");
  const fs::path req = data("csr/intranet_42");
  std::string texts[3];
  std::string keys[3];
  for (int run = 0; run < 3; ++run) {
    CaptureStdout out;
    auto csr = Generate(42, "intranet", subject_);
    EXPECT_EQ(out.Take(), "Generating private key: intranet\nGenerating CSR: intranet\nDone\n");
    ASSERT_TRUE(csr.has_value()) << csr.error().Message();
    EXPECT_TRUE(csr->starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
    EXPECT_EQ(*csr, ReadFile(req / "new/csr.csr"));
    texts[run] = *csr;
    keys[run] = ReadFile(key / "new/key.key");
    if (run > 0) {
      EXPECT_EQ(ReadFile(req / "backup/csr.csr"), texts[run - 1]);
      EXPECT_EQ(ReadFile(key / "backup/key.key"), keys[run - 1]);
    }
  }
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_NE(keys[1], keys[2]);
  for (const auto& d : {data("private"), key, key / "new", data("csr"), req, req / "new", req / "backup"}) {
    EXPECT_EQ(FileMode(d), 0755u) << d;
  }
}

TEST_F(CsrGenerateTest, DirectoryAndSubjectFromTheCommonName) {
  struct Case {
    std::string domain;
    int64_t id;
    std::string org;  // empty: unset
    std::string locality;
    std::string dir;
    std::string subject;
  };
  const Case cases[] = {
      {"intranet", 42, "Example Org", "Berlin", "intranet_42",
       "subject=CN = intranet, O = Example Org, C = DE, ST = Berlin, L = Berlin\n"},
      {"*.intranet", 7, "Example Org", "Berlin", "_wc.intranet_7",
       "subject=CN = *.intranet, O = Example Org, C = DE, ST = Berlin, L = Berlin\n"},
      // A slash, a backslash or a plus stays a character of its value, in the
      // common name and in the local values alike.
      {"a/b\\c", 9, "Example Org", "Berlin", "a_b_c_9",
       "subject=CN = a/b\\\\c, O = Example Org, C = DE, ST = Berlin, L = Berlin\n"},
      {"shop+CN=evil.example", 10, "Example Ltd/CN=evil.example", "Sevilla+CN=evil.example",
       "shop+CN=evil.example_10",
       "subject=CN = \"shop+CN=evil.example\", O = Example Ltd/CN=evil.example, C = DE, ST = Berlin, "
       "L = \"Sevilla+CN=evil.example\"\n"},
      {"intranet", 43, "", "Berlin", "intranet_43",
       "subject=CN = intranet, C = DE, ST = Berlin, L = Berlin\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    config::Subject subject = subject_;
    subject.org = c.org;
    subject.locality = c.locality;
    CaptureStdout out;
    auto csr = Generate(c.id, c.domain, subject);
    out.Take();
    ASSERT_TRUE(csr.has_value()) << csr.error().Message();
    EXPECT_TRUE(fs::exists(data("private/" + c.dir + "/new/key.key")));
    EXPECT_EQ(subjectOf(data("csr/" + c.dir + "/new/csr.csr")), c.subject);
  }
}

TEST_F(CsrGenerateTest, MissingOpensslKeepsTheCurrentPair) {
  CaptureStdout first;
  ASSERT_TRUE(Generate(42, "intranet", subject_).has_value());
  first.Take();
  const std::string oldKey = ReadFile(data("private/intranet_42/new/key.key"));

  testing::TempDir empty;
  testing::ScopedSearchPath path(empty.str());
  CaptureStdout out;
  auto csr = Generate(42, "intranet", subject_);
  EXPECT_EQ(out.Take(), "Generating private key: intranet\n");
  ASSERT_FALSE(csr.has_value());
  EXPECT_EQ(csr.error().Message(), "exec: \"openssl\": executable file not found in $PATH");
  // The key the server may be issuing for stays current, nothing half-made stays.
  EXPECT_EQ(ReadFile(data("private/intranet_42/new/key.key")), oldKey);
  EXPECT_TRUE(fs::exists(data("csr/intranet_42/new/csr.csr")));
  EXPECT_FALSE(fs::exists(data("private/intranet_42/backup")));
  EXPECT_FALSE(fs::exists(data("csr/intranet_42/backup")));
  EXPECT_EQ(entries(data("private/intranet_42")), 1);
  EXPECT_EQ(entries(data("csr/intranet_42")), 1);
}

TEST_F(CsrGenerateTest, FailedRequestStepKeepsTheCurrentPair) {
  const fs::path key = data("private/intranet_42");
  const fs::path req = data("csr/intranet_42");
  CaptureStdout quiet;
  ASSERT_TRUE(Generate(42, "intranet", subject_).has_value());
  const std::string firstCsr = ReadFile(req / "new/csr.csr");
  const std::string firstKey = ReadFile(key / "new/key.key");

  // The key step works as usual; the request step fails.
  testing::TempDir bin;
  std::string real = process::Run("sh", {"-c", "command -v openssl"}, {}).output;
  ASSERT_FALSE(real.empty());
  real.pop_back();
  testing::WriteScript(bin / "openssl", "[ \"$1\" = genrsa ] && exec '" + real + "' \"$@\"\nexit 1\n");
  {
    testing::ScopedSearchPath path(bin.str());
    auto csr = Generate(42, "intranet", subject_);
    ASSERT_FALSE(csr.has_value());
    EXPECT_EQ(csr.error().Message(), "exit status 1");
  }
  // The key made for a request that never came is not kept: the pair stays
  // the one the server knows.
  EXPECT_EQ(ReadFile(key / "new/key.key"), firstKey);
  EXPECT_EQ(ReadFile(req / "new/csr.csr"), firstCsr);
  EXPECT_EQ(entries(key), 1);
  EXPECT_EQ(entries(req), 1);

  // The next run rotates both as one pair.
  auto csr = Generate(42, "intranet", subject_);
  quiet.Take();
  ASSERT_TRUE(csr.has_value()) << csr.error().Message();
  EXPECT_EQ(ReadFile(key / "backup/key.key"), firstKey);
  EXPECT_EQ(ReadFile(req / "backup/csr.csr"), firstCsr);
  EXPECT_EQ(ReadFile(req / "new/csr.csr"), *csr);
}

// A step that openssl fails says openssl's own reason after the run's error,
// escaped (here a path holding ESC, from the common name), and on one line.
TEST_F(CsrGenerateTest, AFailedStepSaysOpensslsReason) {
  const std::string domain = "in\x1btra";
  const fs::path key = data("private/in\x1btra_7/new/key.key");
  testing::WriteFile(key, "not a key\n");
  CaptureStdout out;
  auto csr = Generate(7, domain, {.keyType = "", .reuse = true}, subject_);
  out.Take();
  ASSERT_FALSE(csr.has_value());
  const std::string shown = Escaped(key.string());
  EXPECT_TRUE(csr.error().Message().starts_with(
      "exit status 1; openssl said: Could not read private key from " + shown))
      << csr.error().Message();
  EXPECT_EQ(csr.error().Message().find_first_of("\n\x1b"), std::string::npos) << csr.error().Message();
  EXPECT_FALSE(fs::exists(data("csr/in\x1btra_7/new")));
}

// On a full disk openssl exits 0 having written an empty key or request: the
// step fails saying so, the current pair stays, and no empty request is ever
// returned to be sent.
TEST_F(CsrGenerateTest, AFullDiskFailsTheStepAndKeepsTheCurrentPair) {
  // The keys and the requests on disks of their own, which fill up; the
  // step's record, in data/ itself, still fits (a full data/ fails the step
  // at its record, before openssl runs).
  testing::SmallDisk keys(data("private"), 256 * 1024), requests(data("csr"), 256 * 1024);
  if (!keys.Mounted()) GTEST_SKIP() << keys.Why();
  CaptureStdout out;
  ASSERT_TRUE(Generate(42, "intranet", subject_).has_value());
  const testing::Tree before = testing::ReadTree(data(""));
  keys.Fill(data("private/filler"));
  requests.Fill(data("csr/filler"));
  struct Case {
    const char* what;
    KeyChoice key;
    std::string want;
  };
  const Case cases[] = {
      {"a new key", {}, "openssl wrote nothing to " + data("private/intranet_42/").string()},
      {"the current key reused",
       {.keyType = "", .reuse = true},
       "openssl left no whole signing request in " + data("csr/intranet_42/").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto csr = Generate(42, "intranet", c.key, subject_);
    ASSERT_FALSE(csr.has_value()) << "a request came back: \"" << *csr << "\"";
    EXPECT_TRUE(csr.error().Message().starts_with(c.want)) << csr.error().Message();
    EXPECT_TRUE(csr.error().Message().ends_with(" (no space left on device)")) << csr.error().Message();
    testing::Tree after = testing::ReadTree(data(""));
    after.erase("private/filler");
    after.erase("csr/filler");
    EXPECT_EQ(after, before);
  }
  out.Take();
  fs::remove(data("private/filler"));
  fs::remove(data("csr/filler"));
  EXPECT_TRUE(Generate(42, "intranet", subject_).has_value());
}

TEST_F(CsrGenerateTest, NameHoldingNulIsRefusedBeforeAnything) {
  CaptureStdout out;
  auto csr = Generate(2, std::string("intranet_1\0x", 12), subject_);
  EXPECT_EQ(out.Take(), "");
  ASSERT_FALSE(csr.has_value());
  EXPECT_EQ(csr.error().Message(), "invalid common name: it holds a NUL byte");
  EXPECT_TRUE(fs::is_empty(data("")));
}

// The public key of a CSR or a key file, as openssl gives it back.
std::string PublicKeyOfCSR(const fs::path& csr) {
  return testing::OpenSSL({"req", "-in", csr.string(), "-noout", "-pubkey"});
}
std::string PublicKeyOfKey(const fs::path& key) {
  return testing::OpenSSL({"pkey", "-in", key.string(), "-pubout"});
}

// Each key_type makes the key it names: the CSR carries a public key of that
// algorithm and size (read back with openssl), signed by the kept key (0600).
TEST_F(CsrGenerateTest, EachKeyTypeMakesTheKeyItNames) {
  struct Case {
    std::string keyType;
    std::string algorithm;  // as `openssl req -text` names it
    std::string size;       // the "Public-Key: (…)" line
    std::string curve;      // the "ASN1 OID: …" line; "" for RSA
  };
  const Case cases[] = {
      {"rsa-2048", "rsaEncryption", "2048 bit", ""},
      {"rsa-3072", "rsaEncryption", "3072 bit", ""},
      {"rsa-4096", "rsaEncryption", "4096 bit", ""},
      {"ec-p256", "id-ecPublicKey", "256 bit", "prime256v1"},
      {"ec-p384", "id-ecPublicKey", "384 bit", "secp384r1"},
  };
  ASSERT_EQ(std::size(cases), std::size(config::kKeyTypes)) << "a key type without a case";
  int64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyType);
    ASSERT_NE(config::FindKeyType(c.keyType), nullptr);
    CaptureStdout out;
    auto csr = Generate(++id, "typed.example", {.keyType = c.keyType, .reuse = false}, subject_);
    EXPECT_EQ(out.Take(), "Generating private key: typed.example\nGenerating CSR: typed.example\nDone\n");
    ASSERT_TRUE(csr.has_value()) << csr.error().Message();
    const fs::path dir = "typed.example_" + std::to_string(id);
    const fs::path req = data("csr" / dir / "new/csr.csr"), key = data("private" / dir / "new/key.key");
    const std::string text = testing::OpenSSL({"req", "-in", req.string(), "-noout", "-text", "-verify"});
    EXPECT_NE(text.find("Public Key Algorithm: " + c.algorithm + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Public-Key: (" + c.size + ")\n"), std::string::npos) << text;
    if (!c.curve.empty()) {
      EXPECT_NE(text.find("ASN1 OID: " + c.curve + "\n"), std::string::npos) << text;
    }
    EXPECT_EQ(PublicKeyOfCSR(req), PublicKeyOfKey(key));
    EXPECT_EQ(FileMode(key), 0600u);
  }
  // A name no row has is refused before anything is made.
  CaptureStdout out;
  auto refused = Generate(1, "typed.example", {.keyType = "rsa-1024", .reuse = false}, subject_);
  EXPECT_EQ(out.Take(), "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "unknown key_type \"rsa-1024\"");
  EXPECT_FALSE(fs::exists(data("private/typed.example_1")));
}

// openssl's arguments, byte for byte: without a key_type the two specified
// calls, with one genpkey in place of genrsa. Each argument is logged on a
// line of its own, then the real openssl runs.
TEST_F(CsrGenerateTest, OpensslIsCalledWithTheseArguments) {
  testing::TempDir bin;
  std::string real = process::Run("sh", {"-c", "command -v openssl"}, {}).output;
  ASSERT_FALSE(real.empty());
  real.pop_back();
  const fs::path log = bin / "log";
  testing::WriteScript(bin / "openssl", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                                            log.string() + "'\necho -- >> '" + log.string() + "'\nexec '" +
                                            real + "' \"$@\"\n");
  testing::ScopedSearchPath path(bin.str());
  const std::string subject = "/CN=intranet/O=Example Org/C=DE/ST=Berlin/L=Berlin";
  struct Case {
    KeyChoice key;
    std::vector<std::string> keyStep;  // KEY stands for the key's path
  };
  const Case cases[] = {
      {{}, {"genrsa", "-out", "KEY", "2048"}},
      {{.keyType = "ec-p256", .reuse = false},
       {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "KEY"}},
      {{.keyType = "rsa-3072", .reuse = false},
       {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072", "-out", "KEY"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.keyType);
    fs::remove(log);
    CaptureStdout out;
    ASSERT_TRUE(Generate(42, "intranet", c.key, subject_).has_value());
    out.Take();
    std::vector<std::string> args;
    std::istringstream lines(ReadFile(log));
    for (std::string line; std::getline(lines, line);) args.push_back(line);
    const auto at = std::find(args.begin(), args.end(), "-out");
    ASSERT_NE(at, args.end());
    // Made beside the live key, under a name of its own, and put live whole.
    const std::string keyPath = *(at + 1);
    EXPECT_TRUE(keyPath.starts_with(data("private/intranet_42/").string())) << keyPath;
    std::vector<std::string> want = c.keyStep;
    std::replace(want.begin(), want.end(), std::string("KEY"), keyPath);
    want.push_back("--");
    for (const std::string& a :
         {std::string("req"), std::string("-new"), std::string("-key"), keyPath, std::string("-out")})
      want.push_back(a);
    ASSERT_GT(args.size(), want.size());
    const std::string csrPath = args[want.size()];
    EXPECT_TRUE(csrPath.starts_with(data("csr/intranet_42/").string())) << csrPath;
    for (const std::string& a : {csrPath, std::string("-subj"), subject, std::string("--")})
      want.push_back(a);
    EXPECT_EQ(args, want);
  }
}

// reuse_key: a new CSR from the current key; the key sets stay as they are,
// backup included, while the CSR sets turn over as always.
TEST_F(CsrGenerateTest, ReuseKeyKeepsTheKeyAcrossNewRequests) {
  const fs::path key = data("private/intranet_42");
  const fs::path req = data("csr/intranet_42");
  CaptureStdout quiet;
  ASSERT_TRUE(Generate(42, "intranet", subject_).has_value());
  ASSERT_TRUE(Generate(42, "intranet", {.keyType = "ec-p256", .reuse = false}, subject_).has_value());
  quiet.Take();
  const testing::Tree keysBefore = testing::ReadTree(key);
  const std::string publicKey = PublicKeyOfKey(key / "new/key.key");

  std::string csrs[2];
  for (std::string& csr : csrs) {
    CaptureStdout out;
    auto made = Generate(42, "intranet", {.keyType = "rsa-4096", .reuse = true}, subject_);
    EXPECT_EQ(out.Take(), "Reusing the current private key: intranet\nGenerating CSR: intranet\nDone\n");
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    csr = *made;
    EXPECT_EQ(csr, ReadFile(req / "new/csr.csr"));
    EXPECT_EQ(PublicKeyOfCSR(req / "new/csr.csr"), publicKey);
  }
  EXPECT_NE(csrs[0], csrs[1]) << "a new request each time";
  EXPECT_EQ(ReadFile(req / "backup/csr.csr"), csrs[0]);
  EXPECT_EQ(testing::ReadTree(key), keysBefore) << "the key sets were touched";
  EXPECT_EQ(FileMode(key / "new/key.key"), 0600u);
}

// reuse_key on a certificate that never had a key: the first request makes
// one, of the configured type, and every later request reuses it. An empty
// directory that a failed first attempt leaves is no key that went missing.
TEST_F(CsrGenerateTest, ReuseKeyMakesTheFirstKeyAndKeepsIt) {
  fs::create_directories(data("private/intranet_42"));
  fs::create_directories(data("csr/intranet_42"));
  const KeyChoice reuse{.keyType = "ec-p256", .reuse = true};
  CaptureStdout out;
  auto first = Generate(42, "intranet", reuse, subject_);
  EXPECT_EQ(out.Take(),
            "No key to reuse yet, making the first one: intranet\nGenerating private key: intranet\n"
            "Generating CSR: intranet\nDone\n");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  const fs::path key = data("private/intranet_42/new/key.key");
  EXPECT_NE(testing::OpenSSL({"pkey", "-in", key.string(), "-noout", "-text"}).find("prime256v1"),
            std::string::npos);
  const std::string made = ReadFile(key);
  CaptureStdout again;
  auto second = Generate(42, "intranet", reuse, subject_);
  EXPECT_EQ(again.Take(), "Reusing the current private key: intranet\nGenerating CSR: intranet\nDone\n");
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(ReadFile(key), made);
  EXPECT_FALSE(fs::exists(data("private/intranet_42/backup")));
  EXPECT_EQ(PublicKeyOfCSR(data("csr/intranet_42/new/csr.csr")), PublicKeyOfKey(key));
}

// A key that went missing while anything else of the certificate is kept
// under data/ (under any name of its ID) fails loudly, and no key is made in
// its place: the one the operator meant to keep may be the backup, or be
// elsewhere.
TEST_F(CsrGenerateTest, ReuseKeyWhoseKeyWentMissingFails) {
  struct Case {
    const char* what;
    std::string file;  // under data/, the one trace left
  };
  const Case cases[] = {
      {"the previous key", "private/intranet_42/backup/key.key"},
      {"a key made under a hidden name", "private/intranet_42/.new.1a2b/key.key"},
      {"the stored set", "certificates/intranet_42/cert/cert.pem"},
      {"the stored set's backup", "certificates/intranet_42/backup/cert.pem"},
      {"a signing request", "csr/intranet_42/new/csr.csr"},
      {"a record of its installations", "installs/intranet_42.json"},
      {"a key under the common name it had before", "private/old.example_42/new/key.key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data(""));
    testing::WriteFile(data(c.file), "kept");
    // Another certificate's key is no trace of this one.
    testing::WriteFile(data("private/intranet_142/new/key.key"), "other");
    const testing::Tree before = testing::ReadTree(data(""));
    CaptureStdout out;
    auto csr = Generate(42, "intranet", {.keyType = "", .reuse = true}, subject_);
    EXPECT_EQ(out.Take(), "");
    ASSERT_FALSE(csr.has_value());
    EXPECT_EQ(csr.error().Message(), "reuse_key is set but there is no current key to reuse (open " +
                                         data("private/intranet_42/new/key.key").string() +
                                         ": no such file or directory); no key was made");
    EXPECT_EQ(testing::ReadTree(data("")), before);
  }
}

// The choice is certificates.yaml's, by the certificate's ID; one it does not
// list gets the default.
TEST_F(CsrGenerateTest, TheChoiceComesFromCertificatesYaml) {
  testing::WriteFile(base_ / "c.yaml",
                     "certificates:\n  - {id: 5, key_type: ec-p384, reuse_key: true}\n"
                     "  - {id: 6, key_type: rsa-3072}\n");
  ASSERT_TRUE(config::InitCertificatesConfig((base_ / "c.yaml").string()));
  const KeyChoice five = ConfiguredFor(5), six = ConfiguredFor(6), seven = ConfiguredFor(7);
  testing::WriteFile(base_ / "c.yaml", "");
  ASSERT_TRUE(config::InitCertificatesConfig((base_ / "c.yaml").string()));
  EXPECT_EQ(five.keyType, "ec-p384");
  EXPECT_TRUE(five.reuse);
  EXPECT_EQ(six.keyType, "rsa-3072");
  EXPECT_FALSE(six.reuse);
  EXPECT_EQ(seven.keyType, "");
  EXPECT_FALSE(seven.reuse);
}

// Each value stays one attribute of its own field: "/" would start a field and
// "+" another attribute of the same one.
TEST(CsrSubjectTest, EveryFieldIsEscaped) {
  const config::Subject subject{.org = "A/B+C", .country = "", .state = "S\\T", .locality = ""};
  EXPECT_EQ(BuildSubject("x/y\\z*+w", subject), "/CN=x\\/y\\\\z*\\+w/O=A\\/B\\+C/C=/ST=S\\\\T/L=");
}

}  // namespace
}  // namespace quendril::csr

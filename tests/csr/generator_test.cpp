#include "app/csr/generator.hpp"

#include <gtest/gtest.h>

#include "tests/store/store_fixture.hpp"

namespace quendril::csr {
namespace {

namespace fs = std::filesystem;
using testing::CaptureStdout;
using testing::FileMode;
using testing::ReadFile;
using testing::ScopedEnv;

class CsrGenerateTest : public testing::StoreBase {
 protected:
  ScopedEnv org_{"ORG", "Example Org"};
  ScopedEnv country_{"COUNTRY", "DE"};
  ScopedEnv state_{"STATE", "Berlin"};
  ScopedEnv locality_{"LOCALITY", "Berlin"};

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
    auto csr = Generate(42, "intranet");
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
    const char* org;  // nullptr: unset
    const char* locality;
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
      {"intranet", 43, nullptr, "Berlin", "intranet_43",
       "subject=CN = intranet, C = DE, ST = Berlin, L = Berlin\n"},
      // Read at every call, not once.
      {"intranet", 43, nullptr, "Potsdam", "intranet_43",
       "subject=CN = intranet, C = DE, ST = Berlin, L = Potsdam\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    ScopedEnv org("ORG", c.org);
    ScopedEnv locality("LOCALITY", c.locality);
    CaptureStdout out;
    auto csr = Generate(c.id, c.domain);
    out.Take();
    ASSERT_TRUE(csr.has_value()) << csr.error().Message();
    EXPECT_TRUE(fs::exists(data("private/" + c.dir + "/new/key.key")));
    EXPECT_EQ(subjectOf(data("csr/" + c.dir + "/new/csr.csr")), c.subject);
  }
}

TEST_F(CsrGenerateTest, MissingOpensslKeepsTheCurrentPair) {
  CaptureStdout first;
  ASSERT_TRUE(Generate(42, "intranet").has_value());
  first.Take();
  const std::string oldKey = ReadFile(data("private/intranet_42/new/key.key"));

  testing::TempDir empty;
  ScopedEnv path("PATH", empty.str().c_str());
  CaptureStdout out;
  auto csr = Generate(42, "intranet");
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
  ASSERT_TRUE(Generate(42, "intranet").has_value());
  const std::string firstCsr = ReadFile(req / "new/csr.csr");
  const std::string firstKey = ReadFile(key / "new/key.key");

  // The key step works as usual; the request step fails.
  testing::TempDir bin;
  std::string real = process::Run("sh", {"-c", "command -v openssl"}, {}).output;
  ASSERT_FALSE(real.empty());
  real.pop_back();
  testing::WriteScript(bin / "openssl", "[ \"$1\" = genrsa ] && exec '" + real + "' \"$@\"\nexit 1\n");
  {
    ScopedEnv path("PATH", bin.str().c_str());
    auto csr = Generate(42, "intranet");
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
  auto csr = Generate(42, "intranet");
  quiet.Take();
  ASSERT_TRUE(csr.has_value()) << csr.error().Message();
  EXPECT_EQ(ReadFile(key / "backup/key.key"), firstKey);
  EXPECT_EQ(ReadFile(req / "backup/csr.csr"), firstCsr);
  EXPECT_EQ(ReadFile(req / "new/csr.csr"), *csr);
}

TEST_F(CsrGenerateTest, NameHoldingNulIsRefusedBeforeAnything) {
  CaptureStdout out;
  auto csr = Generate(2, std::string("intranet_1\0x", 12));
  EXPECT_EQ(out.Take(), "");
  ASSERT_FALSE(csr.has_value());
  EXPECT_EQ(csr.error().Message(), "invalid common name: it holds a NUL byte");
  EXPECT_FALSE(fs::exists(data("")));
}

// Each value stays one attribute of its own field: "/" would start a field and
// "+" another attribute of the same one.
TEST(CsrSubjectTest, EveryFieldIsEscaped) {
  ScopedEnv org("ORG", "A/B+C");
  ScopedEnv country("COUNTRY", nullptr);
  ScopedEnv state("STATE", "S\\T");
  ScopedEnv locality("LOCALITY", "");
  EXPECT_EQ(BuildSubject("x/y\\z*+w"), "/CN=x\\/y\\\\z*\\+w/O=A\\/B\\+C/C=/ST=S\\\\T/L=");
}

}  // namespace
}  // namespace quendril::csr

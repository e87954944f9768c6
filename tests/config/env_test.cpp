/*
 * Checks the .env reader at two levels. ParseEnv turns text into an ordered list of name, value
 * and starting line, expanding variables on the way; LoadEnvFile reads a file and puts its values
 * into the process environment, where variables already set take precedence. Failures carry the
 * line at fault, and those from a file its path as well. The cases that touch the environment do
 * so through ScopedEnv.
 */
#include "app/config/env.hpp"

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace quendril::config {
namespace {

using testing::ScopedEnv;

TEST(EnvTest, Syntax) {
  ScopedEnv home("QD_TEST_HOME", "/home/agent");
  const char* text =
      "# a comment\n"
      "\n"
      "API_URL=https://mgmt.example/api\n"
      "export API_TOKEN = abc123   # trailing comment\n"
      "ORG='Acme # not a comment $HOME'\n"
      "STATE=\"Line one\\nTab\\there \\\"q\\\" \\$x\"\n"
      "LOCALITY=${QD_TEST_HOME}/x\n"
      "COUNTRY=$QD_TEST_HOME-$API_TOKEN\n"
      "EMPTY=\n"
      "HASH=a#b\n"
      "MULTI=\"first\nsecond\"\r\n"
      "WIN=crlf\r\n";
  auto vars = ParseEnv(text, nullptr);
  ASSERT_TRUE(vars) << vars.error().Message();
  // Single quotes keep # and $HOME as they are, while double quotes turn \n, \t, \" and \$ into
  // the characters they stand for. In a#b the # follows no space, so it belongs to the value. The
  // carriage return of a CRLF ending is dropped.
  const std::vector<Assignment> want = {
      {"API_URL", "https://mgmt.example/api", 3},
      {"API_TOKEN", "abc123", 4},
      {"ORG", "Acme # not a comment $HOME", 5},
      {"STATE", "Line one\nTab\there \"q\" $x", 6},
      {"LOCALITY", "/home/agent/x", 7},
      {"COUNTRY", "/home/agent-abc123", 8},
      {"EMPTY", "", 9},
      {"HASH", "a#b", 10},
      {"MULTI", "first\nsecond", 11},
      {"WIN", "crlf", 13},  // after the two lines of MULTI
  };
  EXPECT_EQ(*vars, want);
}

TEST(EnvTest, MalformedTextFailsWithTheLine) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"JUSTAWORD\n", "line 1: expected '=' after JUSTAWORD"},
      {"A=1\n=2\n", "line 2: expected a variable name"},
      {"A='open\n", "line 1: expected a closing single quote"},
      {"A=\"open\n", "line 1: expected a closing double quote"},
      {"A=\"x\" trailing\n", "line 1: expected the end of the line"},
      {"A=${B\n", "line 1: expected '}' closing ${"},
      {"1A=x\n", "line 1: expected a variable name"},
      // Line breaks inside quoted values count, escaped or not.
      {"A='x\ny'\nB=\"x\\\ny\nz\"\nJUNK\n", "line 6: expected '=' after JUNK"},
  };
  for (const auto& c : cases) {
    auto r = ParseEnv(c.text, nullptr);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.want) << c.text;
  }

  // What was read before the line at fault, for a reader that reports more
  // than the first problem.
  std::vector<Assignment> before;
  // The third argument receives the assignments even though the call fails. Reading stops at the
  // fault, so C is not among them.
  ASSERT_FALSE(ParseEnv("A=1\nB=\"two\nlines\"\nNOT VALID\nC=3\n", nullptr, &before));
  EXPECT_EQ(before, (std::vector<Assignment>{{"A", "1", 1}, {"B", "two\nlines", 2}}));
}

TEST(EnvTest, ExpansionCannotGrowWithoutBound) {
  // Every line doubles the value before it: 40 lines would make a terabyte.
  std::string text = "A=0123456789abcdef\n";
  std::string prev = "A";
  for (int i = 0; i < 40; ++i) {
    std::string name = "V" + std::to_string(i);
    // Uses both spellings, $A and ${A}, so neither can get round the bound.
    text += name + "=$" + prev + "${" + prev + "}\n";
    prev = name;
  }
  auto r = ParseEnv(text, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "line 18: value too long after expansion");

  // Many values just under the bound add up to the file's limit.
  std::string wide = "A=" + std::string(1000, 'x') + "\nB=";
  // B becomes 1,000 times 1,000 bytes, a million, from about 2 KB of text.
  for (int i = 0; i < 1000; ++i) wide += "$A";
  wide += "\n";
  for (int i = 0; i < 20; ++i) wide += "C" + std::to_string(i) + "=$B\n";
  auto many = ParseEnv(wide, nullptr);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), "line 18: value too long after expansion");
}

TEST(EnvTest, TheEnvironmentWinsEvenWhenEmpty) {
  testing::TempDir dir;
  testing::WriteFile(dir / ".env", "QD_T_SET=file\nQD_T_EMPTY=file\nQD_T_NEW=file\n");
  ScopedEnv set("QD_T_SET", "env");
  ScopedEnv empty("QD_T_EMPTY", "");
  ScopedEnv fresh("QD_T_NEW", nullptr);
  ASSERT_TRUE(LoadEnvFile((dir / ".env").string()));
  EXPECT_STREQ(std::getenv("QD_T_SET"), "env");
  // Set but empty counts as set. The comparison would also fail on a null pointer, so it proves
  // the variable was not removed.
  EXPECT_STREQ(std::getenv("QD_T_EMPTY"), "");
  EXPECT_STREQ(std::getenv("QD_T_NEW"), "file");
}

TEST(EnvTest, FileErrors) {
  testing::TempDir dir;
  auto missing = LoadEnvFile((dir / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "nope").string() + ": no such file or directory");
  testing::WriteFile(dir / "empty", "");
  EXPECT_TRUE(LoadEnvFile((dir / "empty").string()));
  // What went wrong names the file, for the configuration check to show.
  testing::WriteFile(dir / "bad", "# settings\nA=1\nNOT VALID\n");
  auto bad = LoadEnvFile((dir / "bad").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), (dir / "bad").string() + ": line 3: expected '=' after NOT");
  // The length is given because construction from a plain literal would stop at the NUL; the 13
  // bytes include it and the final newline.
  testing::WriteFile(dir / "nul", std::string("QD_T_NUL=a\0b\n", 13));
  auto nul = LoadEnvFile((dir / "nul").string());
  ASSERT_FALSE(nul);
  // Environment values are NUL-terminated, so this one could only be stored cut short as "a"; it
  // is refused by name instead.
  EXPECT_EQ(nul.error().Message(), (dir / "nul").string() + ": variable QD_T_NUL holds a NUL byte");
}

}  // namespace
}  // namespace quendril::config

#include "app/config/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "app/config/env.hpp"
#include "tests/support/support.hpp"

namespace quendril::config {
namespace {

using Vars = std::map<std::string, std::string>;

Environment Of(const Vars& vars) {
  return [&vars](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

// Each name lands in its own member, and no two names share one but for a
// proxy's two spellings: a row pointing at the wrong member would leave a
// value where the module that reads it does not look.
TEST(SettingsTest, EveryNameFillsItsOwnMember) {
  Vars vars;
  for (const EnvSetting& row : kEnvSettings) {
    if (row.fill == Fill::Always) vars[row.name] = std::string("value of ") + row.name;
  }
  vars[kPath] = "/bin:/usr/bin";
  vars[kJournalStream] = "8:9";
  const Settings s = Read(Of(vars));
  const Settings want{
      .server = {.url = "value of API_URL",
                 .token = "value of API_TOKEN",
                 .caFile = "value of SSL_CERT_FILE",
                 .caDir = "value of SSL_CERT_DIR",
                 .httpsProxy = "value of HTTPS_PROXY",
                 .httpProxy = "value of HTTP_PROXY",
                 .noProxy = "value of NO_PROXY"},
      .subject = {.org = "value of ORG",
                  .country = "value of COUNTRY",
                  .state = "value of STATE",
                  .locality = "value of LOCALITY"},
      .reporting = {.metricsFile = "value of METRICS_FILE", .logLevel = "value of LOG_LEVEL"},
      .surroundings = {.path = "/bin:/usr/bin", .journalStream = "8:9"},
  };
  EXPECT_EQ(s, want);
  EXPECT_EQ(Read(Of({})), Settings{}) << "an empty environment gives an empty record";

  std::set<std::string> names;
  for (const EnvSetting& row : kEnvSettings) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name << " is listed twice";
  }
}

TEST(SettingsTest, ProxyNamesInEitherCaseAndNoneForHttpUnderCGI) {
  struct Case {
    Vars vars;
    Server want;
  };
  const Case cases[] = {
      {{{"HTTP_PROXY", "http://up"}, {"http_proxy", "http://low"}}, {.httpProxy = "http://up"}},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://low"}}, {.httpProxy = "http://low"}},
      {{{"https_proxy", "http://tls"}, {"no_proxy", "a.test"}},
       {.httpsProxy = "http://tls", .noProxy = "a.test"}},
      {{{"NO_PROXY", "b.test"}, {"no_proxy", "a.test"}}, {.noProxy = "b.test"}},
      // Under CGI, HTTP_PROXY may come from a request's Proxy header: not taken.
      {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://evil"}, {"HTTPS_PROXY", "http://tls"}},
       {.httpsProxy = "http://tls"}},
      {{{"REQUEST_METHOD", ""}, {"http_proxy", "http://evil"}}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Read(Of(c.vars)).server, c.want) << ::testing::PrintToString(c.vars);
  }
}

// What the environment holds wins, even empty; the file fills in the rest,
// its first assignment of a name counting; its values expand against the
// environment given (a unit's, for `check`), not the process's.
TEST(SettingsTest, TheEnvironmentWinsAndTheFileFillsIn) {
  testing::TempDir dir;
  const std::string file = (dir / ".env").string();
  testing::WriteFile(file,
                     "API_URL=https://file.example\n"
                     "API_TOKEN=from-the-file\n"
                     "ORG=First\n"
                     "ORG=Second\n"
                     "LOCALITY=${QD_T_WHERE}/x\n"
                     "METRICS_FILE=metrics.prom\n");
  testing::ScopedEnv where("QD_T_WHERE", "the-process");
  testing::ScopedEnv token("API_TOKEN", nullptr);
  const Vars vars{{"API_URL", "https://env.example"}, {"METRICS_FILE", ""}, {"QD_T_WHERE", "the-unit"}};
  auto read = ReadSettings(file, Of(vars));
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->server.url, "https://env.example");
  EXPECT_EQ(read->server.token, "from-the-file");
  EXPECT_EQ(read->subject.org, "First");
  EXPECT_EQ(read->subject.locality, "the-unit/x");
  EXPECT_EQ(read->reporting.metricsFile, "");
  EXPECT_EQ(std::getenv("API_TOKEN"), nullptr) << "reading the file leaves the process's environment alone";

  testing::WriteFile(file, "API_URL=https://file.example\nnot an assignment\n");
  auto bad = ReadSettings(file, Of(vars));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), file + ": line 2: expected '=' after not");
}

// Start-up loads the file into the process's environment, for the programs
// the agent starts, and reads the record from there: the same record as
// reading the file beside the environment, so `check` sees what the service
// sees.
TEST(SettingsTest, LoadingThenReadingIsReadingBeside) {
  testing::TempDir dir;
  const std::string file = (dir / ".env").string();
  testing::WriteFile(file, "API_URL=https://file.example\nAPI_TOKEN=t\nORG=Acme\nORG=Other\nCOUNTRY=DE\n");
  testing::ScopedEnv url("API_URL", "https://env.example");
  testing::ScopedEnv country("COUNTRY", "");
  testing::ScopedEnv token("API_TOKEN", nullptr);
  testing::ScopedEnv org("ORG", nullptr);
  auto beside = ReadSettings(file, ProcessEnvironment());
  ASSERT_TRUE(beside) << beside.error().Message();
  ASSERT_TRUE(LoadEnvFile(file));
  EXPECT_EQ(Read(ProcessEnvironment()), *beside);
  EXPECT_EQ(beside->server.url, "https://env.example");
  EXPECT_EQ(beside->server.token, "t");
  EXPECT_EQ(beside->subject.org, "Acme");
  EXPECT_EQ(beside->subject.country, "");
}

}  // namespace
}  // namespace quendril::config

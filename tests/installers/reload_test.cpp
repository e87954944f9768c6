// The installers that run a reload command under `sh -c` once their files are
// in place: a reload out of time is theirs to report, with the runner's error
// kept as the cause.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "app/installers/kinds.hpp"
#include "tests/installers/support.hpp"
#include "tests/support/support.hpp"

namespace quendril::installers {
namespace {

TEST(ReloadTest, OutOfTimeIsReportedAfterTheFilesAreWritten) {
  struct Case {
    std::string type;
    std::map<std::string, std::string> settings;  // but the reload
    std::string file, content;                    // a destination and what it holds by then
  };
  const Case cases[] = {
      {"apache",
       {{"fullchain_path", "{d}/fc.pem"}, {"key_path", "{d}/key.pem"}},
       "d/fc.pem",
       "CERT\nCHAIN\n"},
      {"bundle", {{"path", "{d}/edge.pem"}}, "d/edge.pem", "KEY\nCERT\nCHAIN\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    testing::FileScene scene;
    auto settings = c.settings;
    settings["reload"] = "sleep 30";
    auto r = testing::InstallByType(scene.Conf(settings, c.type), scene.location,
                                    testing::ShortLimit(std::chrono::milliseconds(300)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.type + " reload failed: Command timed out after 300ms: sh -c sleep 30");
    EXPECT_NE(r.error().Cause(), nullptr) << "the runner's error stays attached";
    EXPECT_EQ(testing::ReadFile(scene / c.file), c.content);
  }
}

}  // namespace
}  // namespace quendril::installers

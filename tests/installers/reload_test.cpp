// The installers that run a reload command under `sh -c` once their files are
// in place: a reload out of time is theirs to report, with the runner's error
// kept as the cause.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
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

// A neighbour who can write the target's folder swaps the previous key's
// hidden name for a link (to a secret here, /etc/shadow in the field) while
// the reload runs, and the reload fails: the rollback puts nothing in place,
// the new pair stays whole and the message says why.
TEST(ReloadTest, RollbackPutsBackOnlyThePreviousFiles) {
  struct Case {
    std::string name;
    std::string neighbour;  // what the reload does before it fails
    std::string message;    // what follows the reload's own failure
    std::string key;        // what key.pem then holds
  };
  const Case cases[] = {
      {"nothing swapped", "", "; previous files restored", "OLD KEY\n"},
      {"the key's hidden name made a link",
       "for f in {d}/.key.pem.*.old; do rm \"$f\"; ln -s {d}/secret \"$f\"; done; ",
       "; previous files could not be restored: restore {d}/key.pem: .key.pem.*.old is no longer the "
       "previous "
       "file (it was replaced or removed); not put back; the new files stay",
       "KEY\n"},
      {"the key's hidden name another file",
       "for f in {d}/.key.pem.*.old; do rm \"$f\"; echo OLD KEY > \"$f\"; done; ",
       "; previous files could not be restored: restore {d}/key.pem: .key.pem.*.old is no longer the "
       "previous "
       "file (it was replaced or removed); not put back; the new files stay",
       "KEY\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FileScene scene;
    testing::WriteFile(scene / "d/secret", "root:x:0:0\n", 0600);
    testing::WriteFile(scene / "d/fc.pem", "OLD CERT\n", 0644);
    testing::WriteFile(scene / "d/key.pem", "OLD KEY\n", 0600);
    auto r = testing::InstallByType(scene.Conf({{"fullchain_path", "{d}/fc.pem"},
                                                {"key_path", "{d}/key.pem"},
                                                {"rollback", "true"},
                                                {"reload", c.neighbour + "exit 3"}}),
                                    scene.location);
    ASSERT_FALSE(r);
    // The hidden name is random: the message is matched with it masked.
    const std::string got = std::regex_replace(
        r.error().Message(), std::regex(R"(\.key\.pem\.[0-9a-f]{16}\.old)"), ".key.pem.*.old");
    EXPECT_TRUE(got.find(scene.Fill(c.message)) != std::string::npos) << got;
    EXPECT_FALSE(std::filesystem::is_symlink(scene / "d/key.pem"));
    EXPECT_EQ(testing::ReadFile(scene / "d/key.pem"), c.key);
    EXPECT_EQ(testing::ReadFile(scene / "d/fc.pem"), c.key == "KEY\n" ? "CERT\nCHAIN\n" : "OLD CERT\n");
    EXPECT_EQ(testing::ReadFile(scene / "d/secret"), "root:x:0:0\n");
  }
}

}  // namespace
}  // namespace quendril::installers

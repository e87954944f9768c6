/*
 * Runs the bundle installer, which writes the private key and the full chain into one file and
 * then reloads the server. The local Scene fixes the installation type, so each test gives just
 * the settings, runs InstallByType and looks at d/edge.pem. Content, which joins the two parts, is
 * also tested directly on small strings. The failure table shows the order of the steps: settings
 * and stored files are checked first, then the bundle is written, then the reload runs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "app/installers/bundle/content.hpp"
#include "tests/installers/support.hpp"
#include "tests/support/support.hpp"

namespace quendril::installers::bundle {
namespace {

using testing::FileMode;
using testing::ReadFile;
using testing::WriteFile;

// What the scene stores, as the bundle holds it.
const std::string kKey = "KEY\n";
// Together with the key this makes a bundle of 15 bytes, key first.
const std::string kFullChain = "CERT\nCHAIN\n";

// A scene whose targets are bundles.
class Scene : public testing::FileScene {
 public:
  // Hides the base class's Conf, so that no test here can leave out the type and get another
  // installer by default.
  config::Installation Conf(const std::map<std::string, std::string>& settings) const {
    return FileScene::Conf(settings, "bundle");
  }
};

TEST(BundleInstallerTest, KeyThenFullChainInOneFileThenReload) {
  Scene scene;
  // The reload sees the whole file in place.
  auto conf = scene.Conf({{"path", "{d}/edge.pem"}, {"reload", "cat '{d}/edge.pem' > '{d}/seen'"}});
  auto r = testing::InstallByType(conf, scene.location);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadFile(scene / "d/edge.pem"), kKey + kFullChain);
  // The copy made by the reload command equals the finished bundle, so the write was complete
  // before the command started.
  EXPECT_EQ(ReadFile(scene / "d/seen"), kKey + kFullChain);
  EXPECT_EQ(FileMode(scene / "d/edge.pem"), 0600u) << "a new file holding a key is for its owner alone";
}

TEST(BundleInstallerTest, ExistingFileKeepsItsModeAndIsReplacedWhole) {
  Scene scene;
  // 4096 bytes against the 15 of the new bundle: anything kept from the old file would show in the
  // comparison. The mode 0640 differs from the 0600 of a new file, so a kept mode can be told from
  // a fresh one.
  WriteFile(scene / "d/edge.pem", std::string(4096, 'x'), 0640);
  ASSERT_TRUE(
      testing::InstallByType(scene.Conf({{"path", "{d}/edge.pem"}, {"reload", "true"}}), scene.location));
  EXPECT_EQ(FileMode(scene / "d/edge.pem"), 0640u);
  EXPECT_EQ(ReadFile(scene / "d/edge.pem"), kKey + kFullChain);
}

TEST(BundleInstallerTest, ContentPutsTheChainOnALineOfItsOwn) {
  struct Case {
    std::string key, chain, want;
  };
  // A line break is added only where a key has text and does not end in one. A key ending in CRLF
  // already ends its line and stays as it is, and an empty key does not put a blank line before
  // the chain.
  const Case cases[] = {
      {"K\n", "C\n", "K\nC\n"},
      {"K", "C\n", "K\nC\n"},  // a key without its last line break
      {"K\r\n", "C\n", "K\r\nC\n"},
      {"", "C\n", "C\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Content(c.key, c.chain), c.want) << c.key;
}

TEST(BundleInstallerTest, Failures) {
  using Prepare = std::function<void(Scene&)>;
  const Prepare asIs = [](Scene&) {};
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    Prepare prepare;
    std::string error;  // {d} and {s} stand for the scene's directories
    bool written;       // whether d/edge.pem holds the new bundle afterwards
  };
  // The reload commands touch d/reloaded as a marker. In the rows that stop early the marker must
  // be absent, which shows that a failed installation does not go on to the reload.
  const Case cases[] = {
      {"no path", {{"reload", "touch '{d}/reloaded'"}}, asIs, "missing path in installation config", false},
      {"an empty path counts as missing",
       {{"path", ""}, {"reload", "touch '{d}/reloaded'"}},
       asIs,
       "missing path in installation config",
       false},
      // Checked before the file is written: the server's file stays as it was.
      {"no reload", {{"path", "{d}/edge.pem"}}, asIs, "missing reload command in installation config", false},
      {"no key in the store",
       {{"path", "{d}/edge.pem"}, {"reload", "touch '{d}/reloaded'"}},
       [](Scene& s) { std::filesystem::remove(s / "s/key.key"); },
       "read private key: open {s}/key.key: no such file or directory",
       false},
      {"no full chain in the store",
       {{"path", "{d}/edge.pem"}, {"reload", "touch '{d}/reloaded'"}},
       [](Scene& s) { std::filesystem::remove(s / "s/fullchain.pem"); },
       "read fullchain: open {s}/fullchain.pem: no such file or directory",
       false},
      {"no key path in the location",
       {{"path", "{d}/edge.pem"}, {"reload", "touch '{d}/reloaded'"}},
       [](Scene& s) { s.location.PrivateKeyFile.clear(); },
       "private key is not available",
       false},
      {"the destination's directory does not exist",
       {{"path", "{d}/missing/edge.pem"}, {"reload", "touch '{d}/reloaded'"}},
       asIs,
       "install bundle: open {d}/missing/edge.pem: no such file or directory",
       false},
      {"a failing reload after the file is written",
       {{"path", "{d}/edge.pem"}, {"reload", "exit 3"}},
       asIs,
       "bundle reload failed: exit status 3",
       true},
  };
  for (const Case& c : cases) {
    Scene scene;
    // Old content makes "not written" visible: a row that fails early must still find OLD here,
    // not merely the absence of a bundle.
    WriteFile(scene / "d/edge.pem", "OLD\n", 0644);
    c.prepare(scene);
    auto r = testing::InstallByType(scene.Conf(c.settings), scene.location);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), scene.Fill(c.error)) << c.name;
    // Only the failing reload comes after the write, so only that row expects the new bundle;
    // without rollback it is not taken back.
    EXPECT_EQ(ReadFile(scene / "d/edge.pem"), c.written ? kKey + kFullChain : "OLD\n") << c.name;
    EXPECT_FALSE(std::filesystem::exists(scene / "d/reloaded")) << c.name << ": the reload ran";
  }
}

}  // namespace
}  // namespace quendril::installers::bundle

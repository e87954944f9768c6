/*
 * Runs the apache installer on scratch directories and compares what it leaves there, contents and
 * modes, with what the settings ask for. Each test builds a scene with source files and a
 * destination directory, lets Conf turn settings with {d} placeholders into a configuration, and
 * passes that to InstallByType together with the scene's location. Changes to the location or to
 * the files must be made before that call, since they decide what the installer finds. The failure
 * table also checks the destination afterwards, because an early error must leave it as it was
 * while a failing reload keeps the new files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "app/installers/kinds.hpp"
#include "tests/installers/support.hpp"
#include "tests/support/support.hpp"

namespace quendril::installers::apache {
namespace {

using testing::FileMode;
using testing::ReadFile;
using testing::WriteFile;

using Scene = testing::FileScene;

TEST(ApacheInstallerTest, SeparateFilesThenReloadUnderShell) {
  Scene scene;
  // A pipe, a conditional chain and redirections: the text runs under sh -c.
  auto conf = scene.Conf(
      {{"cert_path", "{d}/cert.pem"},
       {"chain_path", "{d}/chain.pem"},
       {"key_path", "{d}/key.pem"},
       {"reload", "printf 'a|b' | tr '|' - > '{d}/reloaded' && cat '{d}/cert.pem' >> '{d}/reloaded'"}});
  auto r = testing::InstallByType(conf, scene.location);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadFile(scene / "d/cert.pem"), "CERT\n");
  EXPECT_EQ(ReadFile(scene / "d/chain.pem"), "CHAIN\n");
  EXPECT_EQ(ReadFile(scene / "d/key.pem"), "KEY\n");
  // The pipe yields a-b without a line break and the certificate is appended to it. CERT can only
  // be there if the reload ran after the certificate was in place.
  EXPECT_EQ(ReadFile(scene / "d/reloaded"), "a-bCERT\n");
}

TEST(ApacheInstallerTest, FullChainReplacesTheSeparateFiles) {
  Scene scene;
  // cert_path and chain_path point where nothing could be written; they are not used.
  auto conf = scene.Conf({{"fullchain_path", "{d}/fullchain.pem"},
                          {"cert_path", "{d}/missing/cert.pem"},
                          {"chain_path", "{d}/missing/chain.pem"},
                          {"key_path", "{d}/key.pem"},
                          {"reload", "true"}});
  // With the separate sources cleared as well, the install can succeed only if a configured full
  // chain makes them unnecessary.
  scene.location.CertFile.clear();
  scene.location.ChainFile.clear();
  auto r = testing::InstallByType(conf, scene.location);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadFile(scene / "d/fullchain.pem"), "CERT\nCHAIN\n");
  EXPECT_EQ(ReadFile(scene / "d/key.pem"), "KEY\n");
  // The unused paths must not even cause their directory to be created.
  EXPECT_FALSE(std::filesystem::exists(scene / "d/missing"));
}

TEST(ApacheInstallerTest, ExistingFilesKeepTheirModesNewOnesGetTheirOwn) {
  Scene scene;
  // The old key has a wider mode than a new key would get, and the old chain a narrower one than a
  // new chain. Keeping both shows that an existing mode is neither tightened nor loosened.
  WriteFile(scene / "d/key.pem", "OLD KEY WITH MORE BYTES THAN THE NEW ONE\n", 0644);
  WriteFile(scene / "d/chain.pem", "OLD\n", 0600);
  auto conf = scene.Conf({{"cert_path", "{d}/cert.pem"},
                          {"chain_path", "{d}/chain.pem"},
                          {"key_path", "{d}/key.pem"},
                          {"reload", "true"}});
  ASSERT_TRUE(testing::InstallByType(conf, scene.location));
  EXPECT_EQ(FileMode(scene / "d/key.pem"), 0644u);
  EXPECT_EQ(ReadFile(scene / "d/key.pem"), "KEY\n");  // truncated, not overlaid
  EXPECT_EQ(FileMode(scene / "d/chain.pem"), 0600u);
  // The figure holds for a umask of 022, as 0666 without those bits is 0644.
  EXPECT_EQ(FileMode(scene / "d/cert.pem"), 0644u);  // 0666 less the umask

  // With the old file gone the key counts as new, so it now gets 0600 and not the 0644 it had a
  // moment ago.
  std::filesystem::remove(scene / "d/key.pem");
  ASSERT_TRUE(testing::InstallByType(conf, scene.location));
  EXPECT_EQ(FileMode(scene / "d/key.pem"), 0600u);
}

TEST(ApacheInstallerTest, Failures) {
  const std::map<std::string, std::string> separate = {{"cert_path", "{d}/cert.pem"},
                                                       {"chain_path", "{d}/chain.pem"},
                                                       {"key_path", "{d}/key.pem"},
                                                       {"reload", "true"}};
  // `separate` with some settings changed; an empty value removes the key.
  auto with = [&](const std::map<std::string, std::string>& changes) {
    // Works on a copy, so the rows of the table do not affect each other.
    auto m = separate;
    for (const auto& [k, v] : changes) {
      if (v.empty()) {
        m.erase(k);
      } else {
        m[k] = v;
      }
    }
    return m;
  };
  using Prepare = std::function<void(Scene&)>;
  const Prepare asIs = [](Scene&) {};
  // The error text may hold {d} and {s}, because the scene's directories are known only once it
  // exists. The last field lists the complete contents of d/, so an empty map means that nothing
  // may be there.
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    Prepare prepare;
    std::string error;
    std::map<std::string, std::string> after;  // what d/ holds afterwards
  };
  // The result when all three copies were made, used by the rows that fail only at the reload.
  const std::map<std::string, std::string> all = {
      {"cert.pem", "CERT\n"}, {"chain.pem", "CHAIN\n"}, {"key.pem", "KEY\n"}};
  const Case cases[] = {
      {"no key_path, even with everything else",
       with({{"key_path", ""}, {"fullchain_path", "{d}/fc.pem"}}),
       asIs,
       "missing key_path in installation config",
       {}},
      {"an empty value counts as missing",
       with({{"key_path", ""}}),
       asIs,
       "missing key_path in installation config",
       {}},
      {"full chain configured but not stored",
       with({{"fullchain_path", "{d}/fc.pem"}}),
       [](Scene& s) { s.location.FullChainFile.clear(); },
       "fullchain is configured but not available",
       {}},
      {"no cert_path", with({{"cert_path", ""}}), asIs, "missing cert_path in installation config", {}},
      {"no chain_path", with({{"chain_path", ""}}), asIs, "missing chain_path in installation config", {}},
      {"no certificate stored",
       separate,
       [](Scene& s) { s.location.CertFile.clear(); },
       "certificate is not available",
       {}},
      {"no chain stored",
       separate,
       [](Scene& s) { s.location.ChainFile.clear(); },
       "chain is not available",
       {}},
      // The files change as a set: a failure before the renames changes none.
      {"no key stored, before any file changes",
       separate,
       [](Scene& s) { s.location.PrivateKeyFile.clear(); },
       "private key is not available",
       {}},
      {"no reload, after every copy", with({{"reload", ""}}), asIs,
       "missing reload command in installation config", all},
      {"destination directory missing",
       with({{"cert_path", "{d}/nodir/cert.pem"}}),
       asIs,
       "install certificate: create destination: open {d}/nodir/cert.pem: no such file or directory",
       {}},
      {"chain source gone",
       separate,
       [](Scene& s) { std::filesystem::remove(s / "s/chain.pem"); },
       "install chain: open source: open {s}/chain.pem: no such file or directory",
       {}},
      {"full-chain destination is a directory",
       with({{"fullchain_path", "{d}"}}),
       asIs,
       "install fullchain: create destination: open {d}: is a directory",
       {}},
      {"key source unusable after the other copies: the old files stay, nothing new is left",
       separate,
       [](Scene& s) {
         // An old key in place lets the row tell an untouched file from one that was replaced or
         // removed.
         WriteFile(s / "d/key.pem", "OLD KEY\n", 0600);
         std::filesystem::remove(s / "s/key.key");
         // A directory where the key should be fails whoever runs the test; a file without read
         // permission would still open for root.
         std::filesystem::create_directory(s / "s/key.key");
       },
       "install private key: open source: open {s}/key.key: a directory; the agent uses only a regular file "
       "of "
       "its own there",
       {{"key.pem", "OLD KEY\n"}}},
      {"reload fails, copies stay", with({{"reload", "echo bad config >&2; exit 1"}}), asIs,
       "apache reload failed: exit status 1", all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scene for every row, so files left by one case cannot satisfy or spoil the next.
    Scene scene;
    // Has to run before the install, as it clears locations or alters files that the installer is
    // about to read.
    c.prepare(scene);

    auto r = testing::InstallByType(scene.Conf(c.settings), scene.location);

    ASSERT_FALSE(r);
    // The whole message is compared, so the text the failing reload writes to its error output
    // must not appear in it, only the exit status.
    EXPECT_EQ(r.error().Message(), scene.Fill(c.error));
    // Every entry of the directory is collected under its name, so a temporary file left behind
    // shows up as a difference, just like a wrong content.
    std::map<std::string, std::string> after;
    for (const auto& entry : std::filesystem::directory_iterator(scene / "d")) {
      after[entry.path().filename().string()] = ReadFile(entry.path());
    }
    EXPECT_EQ(after, c.after);
  }
}

}  // namespace
}  // namespace quendril::installers::apache

// Owners and modes of the files a target writes (`owner`, `group`, `key_mode`,
// `cert_mode`) and the values `check` and the installation refuse, through
// the one road of installers::Install.

#include "app/installers/ownership.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/check/check.hpp"
#include "app/config/certificates.hpp"
#include "app/utils/file/replace.hpp"
#include "tests/installers/support.hpp"
#include "tests/support/support.hpp"

namespace quendril::installers {
namespace {

using testing::FileScene;
using testing::ReadFile;
using testing::ReplaceAll;
using testing::WriteFile;

// A system user and group that every Debian host has, neither of them root.
constexpr const char* kUser = "daemon";
// The ids are written out as numbers, so the expected owner does not depend on a name lookup:
// where `daemon` has other ids, the cases that set an owner or a group fail.
constexpr uid_t kUid = 1;
constexpr gid_t kGid = 1;

// Owner, group and permission bits compared as one value, so a single EXPECT_EQ covers all three
// and a mismatch prints them together.
struct Stat {
  uid_t uid;
  gid_t gid;
  unsigned mode;
  bool operator==(const Stat&) const = default;
};

// GoogleTest picks this up to print a mismatch. The mode is shown in octal, as the settings write
// it; `std::oct` stays set on a stream, hence the switch back to decimal at the end.
std::ostream& operator<<(std::ostream& os, const Stat& s) {
  return os << "uid " << s.uid << " gid " << s.gid << " mode " << std::oct << s.mode << std::dec;
}

Stat StatOf(const std::filesystem::path& path) {
  struct stat st {};
  // A file that cannot be examined gives ids of -1 and mode 0, which no case expects, so a missing
  // file shows up as a mismatch and the other files are still compared.
  if (::stat(path.c_str(), &st) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0};
  // The mask drops the file type and keeps the permission and special bits: 0100640, a regular
  // file, becomes 0640, while a stray setuid bit would still show.
  return {st.st_uid, st.st_gid, st.st_mode & 07777u};
}

// Every file of the directory, hidden ones included, with its content.
std::map<std::string, std::string> Listing(const std::filesystem::path& dir) {
  std::map<std::string, std::string> held;
  // The iterator does not go into subdirectories and gives entries in no fixed order; the map
  // sorts them by name, so two listings can be compared directly.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    held[entry.path().filename().string()] = ReadFile(entry.path());
  }
  return held;
}

// Set values apply to every file the target writes, new or replaced, on every
// installation, over what the files had.
TEST(FileRightsTest, SetValuesWinOnEveryInstallation) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  struct Case {
    const char* name;
    std::string type;
    std::map<std::string, std::string> settings;
    std::map<std::string, Stat> want;  // file under d/ → its owner, group and mode
    bool realSet = false;
  };
  // Where a case leaves out the owner or the group, 0 is expected: the test runs as root, and the
  // second round starts from files given to root. The bundle holds the key together with the
  // certificates, so it takes `key_mode`.
  const Case cases[] = {
      {"apache: a service user reads its key through its group",
       "apache",
       {{"cert_path", "{d}/cert.pem"},
        {"chain_path", "{d}/chain.pem"},
        {"key_path", "{d}/key.pem"},
        {"owner", kUser},
        {"group", kUser},
        {"key_mode", "0640"},
        {"cert_mode", "0644"}},
       {{"cert.pem", {kUid, kGid, 0644}},
        {"chain.pem", {kUid, kGid, 0644}},
        {"key.pem", {kUid, kGid, 0640}}}},
      {"apache: the group alone, modes written without their leading zero",
       "apache",
       {{"fullchain_path", "{d}/full.pem"},
        {"key_path", "{d}/key.pem"},
        {"group", kUser},
        {"key_mode", "640"},
        {"cert_mode", "444"}},
       {{"full.pem", {0, kGid, 0444}}, {"key.pem", {0, kGid, 0640}}}},
      {"bundle",
       "bundle",
       {{"path", "{d}/edge.pem"}, {"owner", kUser}, {"key_mode", "0400"}},
       {{"edge.pem", {kUid, 0, 0400}}}},
      {"pkcs12",
       "pkcs12",
       {{"path", "{d}/store.p12"},
        {"password_file", "{s}/store.pass"},
        {"owner", kUser},
        {"group", kUser},
        {"key_mode", "0640"}},
       {{"store.p12", {kUid, kGid, 0640}}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh scene for each case, since the count at the end takes in everything under d/ and
    // must not see another case's files.
    FileScene scene;
    if (c.realSet) scene.UseRealSet();
    auto settings = c.settings;
    // The shell's `true` does nothing and succeeds, so the outcome rests on the files alone.
    settings["reload"] = "true";
    const config::Installation conf = scene.Conf(settings, c.type);
    // Two rounds: onto new files, then onto those files given to root with
    // other modes, as a package upgrade might leave them.
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round == 1 ? "new files" : "existing files");
      auto r = testing::InstallByType(conf, scene.location);
      ASSERT_TRUE(r) << r.error().Message();
      for (const auto& [file, want] : c.want) EXPECT_EQ(StatOf(scene / ("d/" + file)), want) << file;
      // A loop of its own, run after the checks. No case wants 0606, and each sets an owner or a
      // group that is not root's, so a second installation that kept the rights it found would
      // fail.
      for (const auto& [file, want] : c.want) {
        ASSERT_EQ(::chown((scene / ("d/" + file)).c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod((scene / ("d/" + file)).c_str(), 0606), 0);
      }
    }
    EXPECT_EQ(Listing(scene / "d").size(), c.want.size()) << "a temporary file was left";
  }
}

// A set key applies to the files it names; the others keep today's rules (a
// new key 0600, a new certificate 0666 less the umask, an existing file its
// own mode).
TEST(FileRightsTest, EachModeAppliesToItsFilesAlone) {
  FileScene scene;
  // 0640 differs from the 0644 that a new certificate gets under the scene's umask, so the check
  // below can tell a kept mode from a fresh one.
  WriteFile(scene / "d/chain.pem", "OLD\n", 0640);
  auto r = testing::InstallByType(scene.Conf({{"cert_path", "{d}/cert.pem"},
                                              {"chain_path", "{d}/chain.pem"},
                                              {"key_path", "{d}/key.pem"},
                                              {"reload", "true"},
                                              {"key_mode", "0440"}}),
                                  scene.location);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(testing::FileMode(scene / "d/key.pem"), 0440u);
  // New and without a set mode: 0666 less the scene's umask of 022 is 0644.
  EXPECT_EQ(testing::FileMode(scene / "d/cert.pem"), 0644u);
  EXPECT_EQ(testing::FileMode(scene / "d/chain.pem"), 0640u);

  // The same scene again, so all three files now exist. With `cert_mode` alone set, both
  // certificate files move to 0600, and the key stays at the 0440 of the first installation
  // instead of going to a new key's 0600.
  r = testing::InstallByType(scene.Conf({{"cert_path", "{d}/cert.pem"},
                                         {"chain_path", "{d}/chain.pem"},
                                         {"key_path", "{d}/key.pem"},
                                         {"reload", "true"},
                                         {"cert_mode", "0600"}}),
                             scene.location);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(testing::FileMode(scene / "d/key.pem"), 0440u) << "an existing key keeps its mode";
  EXPECT_EQ(testing::FileMode(scene / "d/cert.pem"), 0600u);
  EXPECT_EQ(testing::FileMode(scene / "d/chain.pem"), 0600u);
}

// A value that cannot be applied is a finding of `check` and fails the
// installation with the same words before anything is written: no file of the
// set changes, no temporary file stays, the reload does not run.
TEST(FileRightsTest, BadValuesAreFoundByCheckAndRefusedBeforeAnythingIsWritten) {
  using Prepare = std::function<void(const FileScene&)>;
  const Prepare asIs = [](const FileScene&) {};
  struct Case {
    const char* name;
    std::string type;
    // At most one setting a case, because the loop takes the first key as the one refused. Left
    // empty when `prepare` spoils the password file instead.
    std::map<std::string, std::string> settings;  // beside the kind's complete ones
    std::string why;                              // {value}: the value refused, {s} the store
    Prepare prepare = nullptr;
  };
  const Case cases[] = {
      {"unknown owner", "apache", {{"owner", "no-such-user"}}, "owner must name a user of this host"},
      {"unknown group", "pkcs12", {{"group", "no-such-group"}}, "group must name a group of this host"},
      {"a mode with a digit that is not octal",
       "apache",
       {{"key_mode", "999"}},
       "key_mode must be octal permission bits such as 0640"},
      {"a mode in letters",
       "bundle",
       {{"key_mode", "rw"}},
       "key_mode must be octal permission bits such as 0640"},
      {"a certificate mode in letters",
       "apache",
       {{"cert_mode", "rw"}},
       "cert_mode must be octal permission bits such as 0640"},
      {"a mode with special bits",
       "apache",
       {{"cert_mode", "4644"}},
       "cert_mode must be octal permission bits such as 0640"},
      {"a key readable by everyone",
       "apache",
       {{"key_mode", "0644"}},
       "key_mode must give others than the owner and group no access to the private key"},
      {"a keystore readable by everyone",
       "pkcs12",
       {{"key_mode", "0604"}},
       "key_mode must give others than the owner and group no access to the private key"},
      {"no password file",
       "pkcs12",
       {{"password_file", "{s}/none.pass"}},
       "password_file cannot be read (no such file or directory)"},
      {"a password file that everyone can read",
       "pkcs12",
       {},
       "password_file must give others no access (it has mode 0644: chmod o-rw it)",
       [](const FileScene& s) { ::chmod((s / "s/store.pass").c_str(), 0644); }},
      {"a password file that is a directory",
       "pkcs12",
       {{"password_file", "{s}"}},
       "password_file must be a regular file"},
      {"a password file with a second name, in a folder others can write to",
       "pkcs12",
       {{"password_file", "{s}/shared/store.pass"}},
       "password_file must belong to root or the agent's user and have one name, as others can write to its "
       "directory (it is owned by " +
           file::OwnerName(::geteuid()) + " (uid " + std::to_string(::geteuid()) + ") and has other names)",
       [](const FileScene& s) {
         std::filesystem::create_directories(s / "s/shared");
         // Open to everyone, while the file itself is 0600: its mode gives no ground for refusal,
         // only the folder and the second name do.
         std::filesystem::permissions(s / "s/shared", std::filesystem::perms::all);
         WriteFile(s / "s/shared/store.pass", "changeit\n", 0600);
         std::filesystem::create_hard_link(s / "s/shared/store.pass", s / "s/elsewhere.pass");
       }},
      {"a password file whose first line is empty",
       "pkcs12",
       {},
       "password_file's first line, the password, is empty",
       [](const FileScene& s) { WriteFile(s / "s/store.pass", "\nchangeit\n", 0600); }},
  };
  // Settings that are complete for each kind, so the case's own change is the only problem. The
  // reload leaves a file in d/, where the listing would show that it ran.
  const std::map<std::string, std::map<std::string, std::string>> complete = {
      {"apache",
       {{"cert_path", "{d}/cert.pem"},
        {"chain_path", "{d}/chain.pem"},
        {"key_path", "{d}/key.pem"},
        {"reload", "touch '{d}/reloaded'"}}},
      {"bundle", {{"path", "{d}/key.pem"}, {"reload", "touch '{d}/reloaded'"}}},
      {"pkcs12",
       {{"path", "{d}/key.pem"}, {"password_file", "{s}/store.pass"}, {"reload", "touch '{d}/reloaded'"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileScene scene;
    if (c.type == "pkcs12") scene.UseRealSet();
    // After UseRealSet, which writes s/store.pass as 0600 with a password in it; the other way
    // round would undo what the case prepared.
    if (c.prepare) c.prepare(scene);
    // Old files at destinations the targets would write; bundle and pkcs12 use key.pem as their
    // path for this reason.
    WriteFile(scene / "d/cert.pem", "OLD CERT\n", 0644);
    WriteFile(scene / "d/key.pem", "OLD KEY\n", 0600);
    const auto before = Listing(scene / "d");
    auto settings = complete.at(c.type);
    for (const auto& [k, v] : c.settings) settings[k] = v;
    const config::Installation conf = scene.Conf(settings, c.type);
    const std::string refused = c.settings.empty() ? "password_file" : c.settings.begin()->first;
    // For `key_mode` 999 this gives: key_mode must be octal permission bits such as 0640, not
    // "999". The value comes from the filled settings, so a path appears in full.
    const std::string want = scene.Fill(c.why) + ", not \"" + conf.Config.at(refused) + "\"";

    // The target's `- id: t` is on the fourth line of this text, which is where the `f.yaml:4`
    // expected below comes from.
    std::string yaml =
        "certificates:\n  - id: 42\n    installations:\n      - id: t\n        type: " + c.type +
        "\n        config:\n";
    // Single quotes keep a mode such as 0644 a string, and a quote inside the value is doubled, as
    // in the reload command.
    for (const auto& [k, v] : conf.Config)
      yaml += "          " + k + ": '" + ReplaceAll(v, "'", "''") + "'\n";
    config::Outline outline;
    auto parsed = config::ParseCertificatesConfig(yaml, &outline);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    // Comparing the whole list also fails on a second finding, not just on a wrong one.
    EXPECT_EQ(check::TargetProblems("f.yaml", *parsed, outline),
              std::vector<std::string>{"f.yaml:4: certificate 42, target t (" + c.type + "): " + want});

    auto r = testing::InstallByType(conf, scene.location);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), want);
    // Equal names and contents cover all three promises: old files unchanged, no temporary file,
    // no `reloaded`.
    EXPECT_EQ(Listing(scene / "d"), before);
  }
}

}  // namespace
}  // namespace quendril::installers

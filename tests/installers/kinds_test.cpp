// The table of target kinds against the installers it names: what the table
// says a kind needs and writes is what its installer needs and writes, since
// `check` and `status` take the table's word for it.

#include "app/installers/kinds.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "app/installers/settings.hpp"
#include "app/status/status.hpp"
#include "tests/installers/support.hpp"
#include "tests/support/recipes.hpp"
#include "tests/support/support.hpp"

namespace quendril::installers {
namespace {

using testing::FileScene;

// A configuration of each kind that lacks nothing; {d} is the scene's
// directory of destinations.
struct Complete {
  const char* name;
  std::string type;
  std::map<std::string, std::string> settings;
  bool realSet = false;  // the kind reads what it installs: real material in the store
};
const Complete kComplete[] = {
    {"apache, separate files",
     "apache",
     {{"cert_path", "{d}/cert.pem"},
      {"chain_path", "{d}/chain.pem"},
      {"key_path", "{d}/key.pem"},
      {"reload", "true"}}},
    {"apache, full chain",
     "apache",
     {{"fullchain_path", "{d}/full.pem"}, {"key_path", "{d}/key.pem"}, {"reload", "true"}}},
    {"bundle", "bundle", {{"path", "{d}/edge.pem"}, {"reload", "true"}}},
    {"iis", "iis", {{"site", "Default Web Site"}, {"hostname", "shop.example"}}},
    {"pkcs12",
     "pkcs12",
     {{"path", "{d}/keystore.p12"}, {"password_file", "{s}/store.pass"}, {"reload", "true"}},
     true},
    {"windows_exchange", "windows_exchange", {}},
};

TEST(TargetKindsTest, EveryKindIsFoundByItsTypeAndHasACompleteConfigurationHere) {
  for (const Kind& kind : Kinds()) {
    EXPECT_EQ(Find(kind.type), &kind);
    bool covered = false;
    for (const Complete& c : kComplete) covered = covered || c.type == kind.type;
    EXPECT_TRUE(covered) << kind.type << ": add its complete configuration to kComplete";
  }
  EXPECT_EQ(Find("Apache"), nullptr);
  EXPECT_EQ(Find(""), nullptr);
}

// Each required key left out is refused by the table and by the installer,
// and a complete configuration lacks nothing by the table.
TEST(TargetKindsTest, InstallersRefuseWhatTheTableCallsRequired) {
  testing::FakeWindows windows;  // every PowerShell step succeeds, up to the setting's check
  testing::LogCapture log;
  for (const Complete& c : kComplete) {
    SCOPED_TRACE(c.name);
    const Kind* kind = Find(c.type);
    ASSERT_NE(kind, nullptr);
    FileScene scene;
    if (c.realSet) scene.UseRealSet();
    const config::Installation whole = scene.Conf(c.settings, c.type);
    EXPECT_TRUE(Missing(*kind, whole).empty());
    for (const auto& [key, value] : c.settings) {
      const Key* k = KeyOf(*kind, key);
      ASSERT_NE(k, nullptr) << key << " is not in the table";
      config::Installation without = whole;
      without.Config.erase(key);
      if (!k->required) continue;
      const auto missing = Missing(*kind, without);
      ASSERT_EQ(missing.size(), 1u) << key;
      EXPECT_EQ(missing[0]->name, key);
      auto r = Install(*kind, without, scene.location);
      ASSERT_FALSE(r) << key << " left out, yet installed";
      EXPECT_NE(r.error().Message().find(key), std::string::npos) << r.error().Message();
    }
  }
}

// What the installer writes is the table's list of destinations, each holding
// what status expects of it.
TEST(TargetKindsTest, FilesWrittenAreTheDestinationsStatusCompares) {
  for (const Complete& c : kComplete) {
    SCOPED_TRACE(c.name);
    const Kind* kind = Find(c.type);
    ASSERT_NE(kind, nullptr);
    if (kind->destinations.empty()) continue;
    FileScene scene;
    if (c.realSet) scene.UseRealSet();
    const config::Installation conf = scene.Conf(c.settings, c.type);
    EXPECT_EQ(status::TargetState(conf, scene.location), "missing");
    auto r = Install(*kind, conf, scene.location);
    ASSERT_TRUE(r) << r.error().Message();

    std::set<std::string> written, listed;
    for (const auto& entry : std::filesystem::directory_iterator(scene / "d")) {
      written.insert(entry.path().string());
    }
    for (const Destination* d : DestinationsOf(*kind, conf)) {
      if (std::string path = Setting(conf, std::string(d->key)); !path.empty()) listed.insert(path);
    }
    EXPECT_EQ(written, listed);
    EXPECT_EQ(status::TargetState(conf, scene.location), "installed");
  }
}

// The keys that the manual page's INSTALLATION TARGETS section gives each type
// on the "Keys:" line of its entry: the bold words of the line after it,
// between the ", " separators ("Keys: none." for a kind without keys).
std::map<std::string, std::set<std::string>> ManualKeys(const std::string& page) {
  std::map<std::string, std::set<std::string>> keys;
  const std::vector<std::string> lines = testing::SplitLines(page);
  bool inTargets = false;
  for (size_t i = 0; i + 2 < lines.size(); ++i) {
    if (lines[i].starts_with(".SH")) inTargets = lines[i] == ".SH INSTALLATION TARGETS";
    if (!inTargets || lines[i] != ".TP" || !lines[i + 1].starts_with(".B ")) continue;
    const std::string type = testing::ReplaceAll(lines[i + 1].substr(3), "\\-", "-");
    const std::string& first = lines[i + 2];
    if (first == "Keys: none.") {
      keys[type];
      continue;
    }
    if (first != "Keys:" || i + 3 >= lines.size() || !lines[i + 3].starts_with(".BR ")) continue;
    std::set<std::string>& listed = keys[type];
    // .BR alternates bold and roman: the keys, then the quoted separators.
    std::string rest = lines[i + 3].substr(4);
    for (size_t at; (at = rest.find(" \", \" ")) != std::string::npos;) {
      listed.insert(rest.substr(0, at));
      rest.erase(0, at + 6);
    }
    listed.insert(rest.substr(0, rest.find(' ')));
  }
  return keys;
}

// Every kind is in the manual page with the keys the table gives it, and the
// page lists no kind or key that the table does not know.
TEST(TargetKindsTest, TheManualPageListsEachKindsKeys) {
  const std::string page = testing::ReadFile(testing::SourceDir() / "packaging/quendril-agent.8");
  std::map<std::string, std::set<std::string>> table;
  for (const Kind& kind : Kinds()) {
    std::set<std::string>& keys = table[std::string(kind.type)];
    for (const Key& key : kind.keys) keys.emplace(key.name);
  }
  EXPECT_EQ(ManualKeys(page), table);
}

}  // namespace
}  // namespace quendril::installers

// The findings of `check` on the installation targets, from the decoded file
// and its outline alone; tests/e2e/operator_test.cpp runs the whole command.

#include "app/check/check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/installers/support.hpp"
#include "tests/support/support.hpp"

namespace quendril::check {
namespace {

using testing::ReplaceAll;

// One target of certificate 42 at line 4, as most rows need.
std::string OneTarget(const std::string& target) {
  return "certificates:\n"
         "  - id: 42\n"
         "    installations:\n"
         "      - " +
         target + "\n";
}

TEST(CheckTargetsTest, EachConfigurationAndItsFindings) {
  testing::TempDir dir;
  testing::WriteFile(dir / "a-file", "");
  struct Case {
    const char* name;
    std::string yaml;                // {d}: an existing directory
    std::vector<std::string> found;  // after "f.yaml:"
  };
  const Case cases[] = {
      {"apache with a full chain",
       OneTarget("{id: w, type: apache, config: {fullchain_path: '{d}/f', key_path: '{d}/k', reload: r}}"),
       {}},
      {"apache with separate files",
       OneTarget(
           "{id: w, type: apache, config: {cert_path: '{d}/c', chain_path: '{d}/ch', key_path: '{d}/k', "
           "reload: r}}"),
       {}},
      {"apache without settings: each missing one in the order a reader fills them",
       OneTarget("{id: w, type: apache}"),
       {"4: certificate 42, target w (apache): missing key_path",
        "4: certificate 42, target w (apache): missing cert_path (or fullchain_path)",
        "4: certificate 42, target w (apache): missing chain_path (or fullchain_path)",
        "4: certificate 42, target w (apache): missing reload"}},
      {"apache with a certificate but no chain",
       OneTarget("{id: w, type: apache, config: {cert_path: '{d}/c', key_path: '{d}/k', reload: r}}"),
       {"4: certificate 42, target w (apache): missing chain_path (or fullchain_path)"}},
      {"a full chain makes the separate files unneeded, and their directories unread",
       OneTarget("{id: w, type: apache, config: {fullchain_path: '{d}/f', cert_path: '{d}/no/c', key_path: "
                 "'{d}/k', reload: r}}"),
       {}},
      {"destinations whose directory cannot take them, in the order they are written",
       OneTarget("{id: w, type: apache, config: {key_path: '{d}/no/k', cert_path: '{d}/a-file/c', "
                 "chain_path: '{d}/ch', reload: r}}"),
       {"4: certificate 42, target w (apache): cert_path: {d}/a-file is not a directory",
        "4: certificate 42, target w (apache): key_path: directory {d}/no does not exist"}},
      {"bundle without settings",
       OneTarget("{id: b, type: bundle}"),
       {"4: certificate 42, target b (bundle): missing path",
        "4: certificate 42, target b (bundle): missing reload"}},
      {"bundle into a directory that does not exist",
       OneTarget("{id: b, type: bundle, config: {path: '{d}/no/b.pem', reload: r}}"),
       {"4: certificate 42, target b (bundle): path: directory {d}/no does not exist"}},
      {"iis needs its site, not its host name",
       OneTarget("{id: i, type: iis, config: {hostname: h}}"),
       {"4: certificate 42, target i (iis): missing site"}},
      {"exchange reads no settings",
       OneTarget("{id: x, type: windows_exchange, config: {site: s}}"),
       {"4: certificate 42, target x (windows_exchange): unknown key \"site\" in config"}},
      {"a key of another kind",
       OneTarget("{id: b, type: bundle, config: {path: '{d}/b', reload: r, key_path: k}}"),
       {"4: certificate 42, target b (bundle): unknown key \"key_path\" in config"}},
      {"types are matched exactly",
       OneTarget("{id: w, type: Apache}"),
       {"4: certificate 42, target w: unknown type \"Apache\" (known: apache, bundle, iis, "
        "windows_exchange)"}},
      {"no type, no id",
       OneTarget("{typ: iis}"),
       {"4: certificate 42, target #1: unknown key \"typ\"",
        "4: certificate 42, target #1: no type (known: apache, bundle, iis, windows_exchange)"}},
      {"texts from the file escaped",
       OneTarget("{id: \"w\\e[2J\", type: \"x\\ty\"}"),
       {"4: certificate 42, target w\\x1b[2J: unknown type \"x\\ty\" (known: apache, bundle, iis, "
        "windows_exchange)"}},
      {"unknown keys at every level, and an entry never used",
       "certificate: []\n"
       "certificates:\n"
       "  - id: 42\n"
       "    installation: []\n"
       "  - id: 42\n"
       "    installations: []\n",
       {"1: unknown key \"certificate\"", "4: certificate 42: unknown key \"installation\"",
        "5: certificate 42 is listed again (first at line 3): this entry is never used"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string yaml = ReplaceAll(c.yaml, "{d}", dir.str());
    config::Outline outline;
    auto targets = config::ParseCertificatesConfig(yaml, &outline);
    ASSERT_TRUE(targets) << targets.error().Message() << "\n" << yaml;
    std::vector<std::string> want;
    for (const std::string& f : c.found) want.push_back("f.yaml:" + ReplaceAll(f, "{d}", dir.str()));
    EXPECT_EQ(TargetProblems("f.yaml", *targets, outline), want) << yaml;
  }
}

}  // namespace
}  // namespace quendril::check

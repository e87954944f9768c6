// The findings of `check` on the installation targets, from the decoded file
// and its outline alone; tests/e2e/operator_test.cpp runs the whole command.

#include "app/check/check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/utils/process/process.hpp"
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
  testing::WriteFile(dir / "pass", "changeit\n", 0600);
  // The Windows kinds' programs, present; a row below takes them away.
  testing::WriteScript(dir / "bin/powershell", "exit 0\n");
  testing::WriteScript(dir / "bin/iisreset", "exit 0\n");
  testing::WriteFile(dir / "bin/not-executable", "", 0644);
  std::filesystem::create_directories(dir / "a-directory");
  const std::string withWindows = (dir / "bin").string() + ":/usr/bin:/bin";
  struct Case {
    const char* name;
    std::string yaml;                // {d}: an existing directory
    std::vector<std::string> found;  // after "f.yaml:"
    std::vector<std::string> warned{};
    std::string path{};  // PATH; empty: withWindows
  };
  const Case cases[] = {
      {"apache with a full chain",
       OneTarget(
           "{id: w, type: apache, config: {fullchain_path: '{d}/f', key_path: '{d}/k', reload: 'true'}}"),
       {}},
      {"apache with separate files",
       OneTarget(
           "{id: w, type: apache, config: {cert_path: '{d}/c', chain_path: '{d}/ch', key_path: '{d}/k', "
           "reload: 'true'}}"),
       {}},
      {"apache without settings: each missing one in the order a reader fills them",
       OneTarget("{id: w, type: apache}"),
       {"4: certificate 42, target w (apache): missing key_path",
        "4: certificate 42, target w (apache): missing cert_path (or fullchain_path)",
        "4: certificate 42, target w (apache): missing chain_path (or fullchain_path)",
        "4: certificate 42, target w (apache): missing reload"}},
      {"apache with a certificate but no chain",
       OneTarget("{id: w, type: apache, config: {cert_path: '{d}/c', key_path: '{d}/k', reload: 'true'}}"),
       {"4: certificate 42, target w (apache): missing chain_path (or fullchain_path)"}},
      {"a full chain makes the separate files unneeded, and their directories unread",
       OneTarget("{id: w, type: apache, config: {fullchain_path: '{d}/f', cert_path: '{d}/no/c', key_path: "
                 "'{d}/k', reload: 'true'}}"),
       {}},
      {"destinations whose directory cannot take them, in the order they are written",
       OneTarget("{id: w, type: apache, config: {key_path: '{d}/no/k', cert_path: '{d}/a-file/c', "
                 "chain_path: '{d}/ch', reload: 'true'}}"),
       {"4: certificate 42, target w (apache): cert_path: {d}/a-file is not a directory",
        "4: certificate 42, target w (apache): key_path: directory {d}/no does not exist"}},
      {"bundle without settings",
       OneTarget("{id: b, type: bundle}"),
       {"4: certificate 42, target b (bundle): missing path",
        "4: certificate 42, target b (bundle): missing reload"}},
      {"bundle into a directory that does not exist",
       OneTarget("{id: b, type: bundle, config: {path: '{d}/no/b.pem', reload: 'true'}}"),
       {"4: certificate 42, target b (bundle): path: directory {d}/no does not exist"}},
      {"iis needs its site, not its host name",
       OneTarget("{id: i, type: iis, config: {hostname: h}}"),
       {"4: certificate 42, target i (iis): missing site"}},
      {"exchange reads no settings",
       OneTarget("{id: x, type: windows_exchange, config: {site: s}}"),
       {"4: certificate 42, target x (windows_exchange): unknown key \"site\" in config"}},
      {"a key of another kind",
       OneTarget("{id: b, type: bundle, config: {path: '{d}/b', reload: 'true', key_path: k}}"),
       {"4: certificate 42, target b (bundle): unknown key \"key_path\" in config"}},
      {"rollback and verify sound",
       OneTarget("{id: b, type: bundle, config: {path: '{d}/b', reload: 'true', rollback: false, verify: "
                 "'[::1]:443'}}"),
       {}},
      {"rollback and verify malformed",
       OneTarget("{id: a, type: apache, config: {fullchain_path: '{d}/f', key_path: '{d}/k', reload: 'true', "
                 "rollback: yes, verify: 'shop.example'}}"),
       {"4: certificate 42, target a (apache): rollback must be true or false, not \"yes\"",
        "4: certificate 42, target a (apache): verify must be host:port (no port), not \"shop.example\""}},
      {"verify with a port out of range",
       OneTarget("{id: b, type: bundle, config: {path: '{d}/b', reload: 'true', verify: 'h:65536'}}"),
       {"4: certificate 42, target b (bundle): verify must be host:port (port out of range), not "
        "\"h:65536\""}},
      {"an IPv6 address needs brackets",
       OneTarget("{id: b, type: bundle, config: {path: '{d}/b', reload: 'true', verify: '::1:443'}}"),
       {"4: certificate 42, target b (bundle): verify must be host:port (an IPv6 address goes in brackets), "
        "not \"::1:443\""}},
      {"verify through a protocol's upgrade, its port left to the scheme",
       OneTarget(
           "{id: b, type: bundle, config: {path: '{d}/b', reload: 'true', verify: 'imap://127.0.0.1'}}"),
       {}},
      {"verify with an unknown scheme",
       OneTarget("{id: b, type: bundle, config: {path: '{d}/b', reload: 'true', verify: 'ftp://h:21'}}"),
       {"4: certificate 42, target b (bundle): verify must be host:port (unknown scheme \"ftp\", not one of "
        "tls, smtp, imap, pop3 or postgres), not \"ftp://h:21\""}},
      {"types are matched exactly",
       OneTarget("{id: w, type: Apache}"),
       {"4: certificate 42, target w: unknown type \"Apache\" (known: apache, bundle, iis, pkcs12, "
        "windows_exchange)"}},
      {"no type, no id",
       OneTarget("{typ: iis}"),
       {"4: certificate 42, target #1: unknown key \"typ\"",
        "4: certificate 42, target #1: no type (known: apache, bundle, iis, pkcs12, windows_exchange)"}},
      {"texts from the file escaped",
       OneTarget("{id: \"w\\e[2J\", type: \"x\\ty\"}"),
       {"4: certificate 42, target w\\x1b[2J: unknown type \"x\\ty\" (known: apache, bundle, iis, pkcs12, "
        "windows_exchange)"}},
      {"a reload whose program is not on PATH",
       OneTarget("{id: b, type: bundle, config: {path: '{d}/b.pem', reload: nginxx -s reload}}"),
       {"4: certificate 42, target b (bundle): reload: nginxx is not found on PATH"}},
      {"a reload whose program is not executable",
       OneTarget("{id: b, type: bundle, config: {path: '{d}/b.pem', reload: '{d}/bin/not-executable -s'}}"),
       {"4: certificate 42, target b (bundle): reload: {d}/bin/not-executable is not an executable file"}},
      {"a reload naming a directory, which no one can run",
       OneTarget("{id: b, type: bundle, config: {path: '{d}/b.pem', reload: '{d}/a-directory -s'}}"),
       {"4: certificate 42, target b (bundle): reload: {d}/a-directory is not an executable file"}},
      {"a configuration test whose program is not on PATH, beside a sound reload",
       OneTarget("{id: b, type: bundle, config: {path: '{d}/b.pem', test: haproxyy -c, reload: 'true'}}"),
       {"4: certificate 42, target b (bundle): test: haproxyy is not found on PATH"}},
      {"a keystore with its service user, and a key that others than them cannot read",
       OneTarget(
           "{id: j, type: pkcs12, config: {path: '{d}/j.p12', password_file: '{d}/pass', reload: 'true', "
           "owner: root, group: root, key_mode: '0640', alias: tomcat}}"),
       {}},
      {"a keystore without its password file, and a certificate mode that a keystore has no use for",
       OneTarget("{id: j, type: pkcs12, config: {path: '{d}/j.p12', reload: 'true', cert_mode: '0644'}}"),
       {"4: certificate 42, target j (pkcs12): missing password_file",
        "4: certificate 42, target j (pkcs12): unknown key \"cert_mode\" in config"}},
      {"a reload found on PATH",
       OneTarget("{id: b, type: bundle, config: {path: '{d}/b.pem', reload: 'iisreset /noforce'}}"),
       {}},
      {"a reload in the shell's own syntax: a warning, not a problem",
       OneTarget(
           "{id: b, type: bundle, config: {path: '{d}/b.pem', reload: 'nginxx -t && nginxx -s reload'}}"),
       {},
       {"4: certificate 42, target b (bundle): reload: the shell command \"nginxx -t && nginxx -s reload\" "
        "cannot be judged here; run it by hand once"}},
      {"a test in the shell's own syntax: check runs it, so no warning",
       OneTarget(
           "{id: b, type: bundle, config: {path: '{d}/b.pem', reload: 'true', test: 'nginxx -t && true'}}"),
       {}},
      {"the Windows kinds on a host without their programs",
       "certificates:\n  - id: 42\n    installations:\n      - {id: i, type: iis, config: {site: s}}\n"
       "      - {id: x, type: windows_exchange}\n",
       {"4: certificate 42, target i (iis): powershell is not found on PATH: this kind of target needs it",
        "5: certificate 42, target x (windows_exchange): powershell is not found on PATH: this kind of "
        "target "
        "needs it",
        "5: certificate 42, target x (windows_exchange): iisreset is not found on PATH: this kind of target "
        "needs it"},
       {},
       "/usr/bin:/bin"},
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
    testing::ScopedSearchPath path(c.path.empty() ? withWindows : c.path);
    std::vector<std::string> warnings;
    EXPECT_EQ(TargetProblems("f.yaml", *targets, outline, &warnings), want) << yaml;
    std::vector<std::string> warned;
    for (const std::string& w : c.warned) warned.push_back("f.yaml:" + ReplaceAll(w, "{d}", dir.str()));
    EXPECT_EQ(warnings, warned);
  }
}

// Each finding says what it is about, so that a target's own problems can
// be told from the file's: the file as a whole, an entry, one target; and of
// an ID listed twice, only the entry the agent uses counts for its targets.
TEST(CheckTargetsTest, FindingsSayWhatTheyAreAbout) {
  testing::TempDir dir;
  const std::string yaml = ReplaceAll(
      "certificate: []\n"
      "certificates:\n"
      "  - id: 42\n"
      "    reuse_kye: true\n"
      "    installations:\n"
      "      - {id: web, type: apache, config: {fullchain_path: '{d}/f', key_path: '{d}/k', relaod: "
      "'true'}}\n"
      "      - {id: edge, type: bundle, config: {path: '{d}/e.pem', reload: 'true'}}\n"
      "      - {id: '', type: nginx}\n"
      "  - id: 42\n"
      "    installations:\n"
      "      - {id: web, type: bundle}\n",
      "{d}", dir.str());
  config::Outline outline;
  auto targets = config::ParseCertificatesConfig(yaml, &outline);
  ASSERT_TRUE(targets) << targets.error().Message();
  const std::vector<Finding> found = TargetFindings("f.yaml", *targets, outline);
  using Scope = Finding::Scope;
  struct Want {
    Scope scope;
    bool used;
    std::string target;
    size_t index;
    std::string text;
    std::string key = "";  // the setting it is about
  };
  const std::vector<Want> want = {
      {Scope::File, false, "", 0, "f.yaml:1: unknown key \"certificate\""},
      {Scope::Certificate, true, "", 0, "f.yaml:4: certificate 42: unknown key \"reuse_kye\""},
      {Scope::Target, true, "web", 0, "f.yaml:6: certificate 42, target web (apache): missing reload",
       "reload"},
      {Scope::Target, true, "web", 0,
       "f.yaml:6: certificate 42, target web (apache): unknown key \"relaod\" in config", "relaod"},
      {Scope::Target, true, "", 2,
       "f.yaml:8: certificate 42, target #3: unknown type \"nginx\" (known: " + installers::KnownTypes() +
           ")"},
      {Scope::Certificate, false, "", 0,
       "f.yaml:9: certificate 42 is listed again (first at line 3): this entry is never used"},
      {Scope::Target, false, "web", 0, "f.yaml:11: certificate 42, target web (bundle): missing path",
       "path"},
      {Scope::Target, false, "web", 0, "f.yaml:11: certificate 42, target web (bundle): missing reload",
       "reload"},
  };
  std::string all;
  for (const Finding& f : found) all += f.text + "\n";
  ASSERT_EQ(found.size(), want.size()) << all;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].text);
    EXPECT_EQ(found[i].text, want[i].text);
    EXPECT_EQ(found[i].scope, want[i].scope);
    EXPECT_EQ(found[i].used, want[i].used);
    EXPECT_EQ(found[i].target, want[i].target);
    EXPECT_EQ(found[i].index, want[i].index);
    EXPECT_EQ(found[i].key, want[i].key);
    if (want[i].scope != Scope::File) {
      EXPECT_EQ(found[i].certificate, 42);
    }
  }
  // A target's problems as the agent meets them: the used entry's alone.
  EXPECT_EQ(ProblemsOf(found, 42, "web"), (std::vector<std::string>{want[2].text, want[3].text}));
  EXPECT_EQ(ProblemsOf(found, 42, "edge"), std::vector<std::string>{});
  EXPECT_EQ(ProblemsOf(found, 7, "web"), std::vector<std::string>{});
}

// A name assigned again, found as the loader reads the file: a line inside a
// quoted value is part of the value, whatever it looks like.
TEST(CheckEnvTest, NamesAssignedAgain) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> found;  // after "f.env:"
  };
  const Case cases[] = {
      {"each name once", "API_URL=https://a\nAPI_TOKEN=t\n", {}},
      {"a repeat, and an exported repeat",
       "API_URL=https://a\nORG=Acme\nexport API_URL=https://b\nAPI_URL = https://c\n",
       {"3: API_URL is assigned again (first at line 1): the agent takes line 1, where a shell would take "
        "the last",
        "4: API_URL is assigned again (first at line 1): the agent takes line 1, where a shell would take "
        "the "
        "last"}},
      {"an assignment inside a multi-line double-quoted value is none",
       "NOTE=\"first line\nNOTE=second line\nAPI_URL=inside\"\nAPI_URL=https://a\n",
       {}},
      {"nor inside a single-quoted one", "ORG='Acme\nORG=Other'\n", {}},
      {"lines after a multi-line value keep their numbers",
       "NOTE=\"one\ntwo\"\n# ORG=commented out\nORG=Acme\nNOTE=again\n",
       {"5: NOTE is assigned again (first at line 1): the agent takes line 1, where a shell would take the "
        "last"}},
      {"a file that does not load: the lines before the fault",
       "ORG=Acme\nORG=Other\nnot an assignment\nORG=Third\n",
       {"2: ORG is assigned again (first at line 1): the agent takes line 1, where a shell would take the "
        "last"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want;
    for (const std::string& f : c.found) want.push_back("f.env:" + f);
    EXPECT_EQ(EnvProblems("f.env", c.text), want) << c.text;
  }
}

// A program only in the working directory, with empty PATH entries that a
// shell would take for it: the runner does not run it, so check does not
// count it as found.
TEST(CheckTargetsTest, ProgramsAreFoundOnPathAsTheRunnerFindsThem) {
  testing::TempDir dir;
  testing::WriteScript(dir / "nginxx", "exit 0\n");
  config::Outline outline;
  auto targets = config::ParseCertificatesConfig(
      OneTarget("{id: b, type: bundle, config: {path: '" + dir.str() + "/b.pem', reload: nginxx -s reload}}"),
      &outline);
  ASSERT_TRUE(targets) << targets.error().Message();

  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::vector<std::string> problems;
  process::Outcome ran;
  {
    testing::ScopedSearchPath path(":/usr/bin::/bin:");
    problems = TargetProblems("f.yaml", *targets, outline);
    ran = process::Run("nginxx", {"-s", "reload"}, {});
  }
  std::filesystem::current_path(old);

  EXPECT_EQ(problems,
            std::vector<std::string>{
                "f.yaml:4: certificate 42, target b (bundle): reload: nginxx is not found on PATH"});
  ASSERT_TRUE(ran.error.has_value());
  EXPECT_EQ(ran.error->Message(), "exec: \"nginxx\": executable file not found in $PATH");
}

}  // namespace
}  // namespace quendril::check

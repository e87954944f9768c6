// The Debian package as an operator gets it: what it holds, what its
// maintainer scripts do, what lintian makes of it, and, as root, a real
// install that runs the agent from the system's directories and leaves the
// machine as it was after a purge.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/daemon/daemon.hpp"
#include "app/service/service.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/support.hpp"

namespace quendril::testing {
namespace {

namespace fs = std::filesystem;

const std::string kName = "quendril-agent";

std::string Trim(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

std::string Joined(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  return line;
}

// Runs a program that is to succeed; gives its output.
std::string Succeeds(const std::vector<std::string>& argv) {
  ProgramResult run = RunProgram(argv, 300s);
  EXPECT_EQ(run.status, 0) << Joined(argv) << ":\n" << run.output;
  return run.output;
}

bool Present(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

// Whether dpkg knows the package as installed, half-installed or with its
// configuration left behind.
bool KnownToDpkg(std::string* status) {
  ProgramResult query = RunProgram({"dpkg-query", "-W", "-f=${Status}", kName});
  *status = Trim(query.output);
  return query.status == 0 && status->find("not-installed") == std::string::npos;
}

// One line of `dpkg-deb -c`: "-rw-r--r-- root/root 123 2026-01-01 00:00 ./path[ -> target]".
struct Entry {
  std::string mode;
  std::string owner;
  std::string path;
  std::string target;
};

std::vector<Entry> Listing(const std::string& text) {
  std::vector<Entry> entries;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    Entry e;
    std::string size, date, time;
    if (!(fields >> e.mode >> e.owner >> size >> date >> time >> e.path)) continue;
    std::string arrow;
    if (fields >> arrow && arrow == "->") fields >> e.target;
    entries.push_back(e);
  }
  return entries;
}

// As gzip -9n makes it, so that the same source gives the same package: no
// file name, no time, the best compression.
void ExpectMadeByGzip9n(const fs::path& gz) {
  std::string header = ReadFile(gz).substr(0, 10);
  ASSERT_EQ(header.size(), 10u) << gz;
  EXPECT_EQ(header[3] & 0x08, 0) << gz << ": a file name is stored";
  EXPECT_EQ(header.substr(4, 4), std::string(4, '\0')) << gz << ": a time is stored";
  EXPECT_EQ(header[8], 2) << gz << ": not compressed with -9";
}

// The package, built once for each test program from the build it belongs to.
class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    out_ = new TempDir;
    arch_ = Trim(RunProgram({"dpkg", "--print-architecture"}).output);
    deb_ = out_->path() / (kName + "_" + QUENDRIL_PACKAGE_VERSION + "_" + arch_ + ".deb");
    ProgramResult cpack =
        RunProgram({QUENDRIL_CPACK, "-G", "DEB", "--config",
                    std::string(QUENDRIL_BINARY_DIR) + "/CPackConfig.cmake", "-B", out_->str()},
                   300s);
    if (cpack.status != 0 || !fs::exists(deb_)) {
      buildError_ = "cpack made no " + deb_.filename().string() + ":\n" + cpack.output;
    }
  }
  static void TearDownTestSuite() {
    delete out_;
    out_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(buildError_.empty()) << buildError_; }

  static std::string Field(const std::string& name) { return Trim(Succeeds({"dpkg-deb", "-f", deb_, name})); }

  static inline TempDir* out_ = nullptr;
  static inline std::string arch_;
  static inline fs::path deb_;
  static inline std::string buildError_;
};

TEST_F(PackageTest, HoldsTheAgentAndItsConfigurationInTheSystemsDirectories) {
  struct Want {
    const char* path;
    const char* mode;
    const char* target;
  };
  const Want wants[] = {
      {"./usr/lib/quendril-agent/quendril-agent", "-rwxr-xr-x", ""},
      {"./usr/lib/quendril-agent/config", "lrwxrwxrwx", "/etc/quendril-agent"},
      {"./usr/lib/quendril-agent/data", "lrwxrwxrwx", "/var/lib/quendril-agent"},
      {"./usr/sbin/quendril-agent", "lrwxrwxrwx", "../lib/quendril-agent/quendril-agent"},
      // .env is written by postinst from the template, and is never the package's again.
      {"./usr/share/quendril-agent/env.template", "-rw-r--r--", ""},
      {"./etc/quendril-agent/certificates.yaml", "-rw-r--r--", ""},
      // Read by the service before .env; it may hold the token.
      {"./etc/default/quendril-agent", "-rw-------", ""},
      {"./usr/share/quendril-agent/alerts.rules.yml", "-rw-r--r--", ""},
      {"./usr/share/doc/quendril-agent/NEWS.Debian.gz", "-rw-r--r--", ""},
      // Private keys are stored under it.
      {"./var/lib/quendril-agent/", "drwx------", ""},
      {"./usr/share/doc/quendril-agent/copyright", "-rw-r--r--", ""},
      {"./usr/share/doc/quendril-agent/changelog.Debian.gz", "-rw-r--r--", ""},
      {"./usr/share/man/man8/quendril-agent.8.gz", "-rw-r--r--", ""},
      // The service: its unit, the sandbox for it and for a unit that "install" writes, and
      // the rotation of the logs that the script-based init systems write.
      {"./lib/systemd/system/quendril-agent.service", "-rw-r--r--", ""},
      {"./lib/systemd/system/quendril-agent.service.d/hardening.conf", "-rw-r--r--", ""},
      {"./lib/systemd/system/quendril-agent.service.d/reload.conf", "-rw-r--r--", ""},
      {"./etc/logrotate.d/quendril-agent", "-rw-r--r--", ""},
      {"./usr/share/bash-completion/completions/quendril-agent", "-rw-r--r--", ""},
  };
  std::vector<Entry> entries = Listing(Succeeds({"dpkg-deb", "-c", deb_}));
  for (const Want& w : wants) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.path == w.path; });
    ASSERT_NE(it, entries.end()) << w.path << " is not in the package";
    EXPECT_EQ(it->mode, w.mode) << w.path;
    EXPECT_EQ(it->target, w.target) << w.path;
  }
  // Nothing else: no development server, no test program, no stray file.
  std::set<std::string> files, wanted;
  for (const Entry& e : entries) {
    EXPECT_EQ(e.owner, "root/root") << e.path;
    if (e.mode[0] != 'd') files.insert(e.path);
  }
  for (const Want& w : wants) {
    if (w.mode[0] != 'd') wanted.insert(w.path);
  }
  EXPECT_EQ(files, wanted);

  EXPECT_EQ(Field("Package"), kName);
  EXPECT_EQ(Field("Version"), QUENDRIL_PACKAGE_VERSION);
  EXPECT_EQ(Field("Architecture"), arch_);
  EXPECT_EQ(Field("Section"), "admin");
  EXPECT_NE(Field("Maintainer").find('@'), std::string::npos);
  // The summary, then packaging/description as written (no entity where a
  // quote stands, no quote lost), each line indented, a blank one as " .".
  std::string description = "Certificate management agent";
  std::istringstream written(ReadFile(fs::path(QUENDRIL_SOURCE_DIR) / "packaging/description"));
  for (std::string line; std::getline(written, line);) description += "\n " + (line.empty() ? "." : line);
  EXPECT_EQ(Field("Description"), description);
  // Libraries as dpkg-shlibdeps finds them, and the program the agent runs for keys.
  std::string depends = Field("Depends");
  for (const char* dependency : {"libc6", "libstdc++6", "libcurl4", "libyaml-cpp", "openssl"}) {
    EXPECT_NE(depends.find(dependency), std::string::npos) << dependency << " missing from: " << depends;
  }
}

TEST_F(PackageTest, ShipsAStrippedAgentAChangelogOfItsVersionAndItsConfigurationAsConffiles) {
  TempDir dir;
  Succeeds({"dpkg-deb", "-x", deb_, dir.str() + "/root"});
  Succeeds({"dpkg-deb", "-e", deb_, dir.str() + "/control"});

  std::string file = Succeeds({"file", "-b", dir.str() + "/root/usr/lib/quendril-agent/quendril-agent"});
  EXPECT_NE(file.find(", stripped"), std::string::npos) << file;

  const fs::path gz = dir / "root/usr/share/doc/quendril-agent/changelog.Debian.gz";
  ExpectMadeByGzip9n(gz);
  std::string changelog = Succeeds({"gzip", "-dc", gz.string()});
  EXPECT_TRUE(changelog.starts_with(kName + " (" + Field("Version") + ") "))
      << "packaging/changelog needs an entry for this version on top:\n"
      << changelog.substr(0, changelog.find('\n'));

  ExpectMadeByGzip9n(dir / "root/usr/share/doc/quendril-agent/NEWS.Debian.gz");
  std::string news =
      Succeeds({"gzip", "-dc", (dir / "root/usr/share/doc/quendril-agent/NEWS.Debian.gz").string()});
  EXPECT_TRUE(news.starts_with(kName + " (" + Field("Version") + ") ")) << news.substr(0, news.find('\n'));

  // Upgrades then keep an operator's edits; .env is not among them, so that a
  // change to its template never stops an upgrade at a prompt.
  EXPECT_EQ(ReadFile(dir / "control/conffiles"),
            "/etc/quendril-agent/certificates.yaml\n/etc/default/quendril-agent\n/etc/logrotate.d/"
            "quendril-agent\n");
  // Comments only: a value there would win over .env on every host.
  for (const std::string& line : SplitLines(ReadFile(dir / "root/etc/default/quendril-agent"))) {
    EXPECT_TRUE(line.starts_with("#")) << line;
  }
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    EXPECT_EQ(FileMode(dir / "control" / script), 0755u) << script;
  }
}

TEST_F(PackageTest, ManualPageRendersCleanlyAndCoversEveryCommand) {
  TempDir dir;
  Succeeds({"dpkg-deb", "-x", deb_, dir.str()});
  const fs::path page = dir / "usr/share/man/man8/quendril-agent.8.gz";
  ExpectMadeByGzip9n(page);
  // The page names the build's version, the package's without its revision.
  const std::string version = Field("Version").substr(0, Field("Version").find('-'));
  EXPECT_TRUE(Succeeds({"gzip", "-dc", page.string()})
                  .starts_with(".TH QUENDRIL-AGENT 8 \"December 2026\" \"quendril-agent " + version + "\" "));
  // What man prints to warn of a broken page, as lintian asks it.
  ProgramResult warnings = RunProgram({"sh", "-c",
                                       "LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l "
                                       "-Tutf8 -Z \"$0\" 2>&1 >/dev/null",
                                       page.string()});
  EXPECT_EQ(warnings.status, 0) << warnings.output;
  EXPECT_EQ(warnings.output, "");
  ProgramResult shown =
      RunProgram({"sh", "-c", "MANWIDTH=200 man -l -Tutf8 \"$0\" | col -bx", page.string()});
  ASSERT_EQ(shown.status, 0) << shown.output;
  for (const char* section :
       {"NAME", "SYNOPSIS", "COMMANDS", "FILES", "ENVIRONMENT", "EXIT STATUS", "EXAMPLES"}) {
    EXPECT_NE(shown.output.find("\n" + std::string(section) + "\n"), std::string::npos) << section;
  }
  // Every word that the agent's own help lists has its entry.
  std::istringstream help(Succeeds({dir.str() + "/usr/lib/quendril-agent/quendril-agent", "help"}));
  int words = 0;
  for (std::string line; std::getline(help, line);) {
    if (!line.starts_with("  ")) continue;
    std::string word = line.substr(2, line.find(' ', 2) - 2);
    ++words;
    EXPECT_NE(shown.output.find("\n       " + word), std::string::npos) << word << " has no entry:\n"
                                                                        << shown.output;
  }
  EXPECT_GE(words, 8) << "the help lists no commands";
}

// A purge takes configuration and logs (rotated ones too) and keeps the
// stored keys, saying so in one line; a removal or an upgrade keeps all. Of
// /etc/quendril-agent it takes what the package made alone: a file of the
// operator's own stays there, with the directory, and is named.
TEST_F(PackageTest, PostrmPurgesConfigurationAndLogsAndKeepsTheKeys) {
  TempDir dir;
  Succeeds({"dpkg-deb", "-e", deb_, dir.str() + "/control"});
  const fs::path script = dir / "control/postrm";
  const std::string keptLine =
      "quendril-agent: /var/lib/quendril-agent is kept: it holds the private keys; remove it when no "
      "certificate needs them\n";

  struct Case {
    const char* action;
    bool stored;  // whether the agent had stored anything
    bool purged;
    bool own = false;  // whether the operator keeps a file of their own in /etc/quendril-agent
  };
  const Case cases[] = {
      {"remove", true, false},
      {"upgrade", true, false},
      {"failed-upgrade", true, false},
      {"purge", true, true},
      {"purge", false, true},  // state already gone by hand: the purge still
                               // completes
      {"purge", false, true, true},
  };
  const std::string ownLine =
      "quendril-agent: /etc/quendril-agent is kept: it holds files that are not the package's: notes.txt "
      "ssl\n";
  const char* logs[] = {"var/log/quendril-agent.log", "var/log/quendril-agent.err",
                        "var/log/quendril-agent.log.1", "var/log/quendril-agent.err.2.gz"};
  // Debian's helper answers only to dpkg: a stand-in records what it is asked.
  const fs::path bin = dir / "bin";
  WriteScript(bin / "deb-systemd-helper", "echo \"$*\" >>\"$HELPER_CALLS\"\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    TempDir root;
    const fs::path key = root / "var/lib/quendril-agent/private/www.example.test_7/new/key.key";
    if (c.stored) WriteFile(key, "key", 0600);
    WriteFile(root / "etc/quendril-agent/.env", "API_TOKEN=t\n", 0600);
    WriteFile(root / "etc/quendril-agent/certificates.yaml.dpkg-old", "", 0644);
    WriteFile(root / "etc/quendril-agent/.env.dpkg-tmp", "", 0600);
    if (c.own) {
      WriteFile(root / "etc/quendril-agent/notes.txt", "mine\n", 0644);
      WriteFile(root / "etc/quendril-agent/ssl/site.pem", "mine\n", 0600);
    }
    for (const char* log : logs) WriteFile(root / log, "line\n", 0600);
    WriteFile(root / "var/log/other.log", "line\n", 0600);

    ProgramResult run =
        RunProgram({"env", "DPKG_ROOT=" + root.str(), "PATH=" + bin.string() + ":/usr/bin:/bin",
                    "HELPER_CALLS=" + (root / "calls").string(), script.string(), c.action});

    EXPECT_EQ(run.status, 0) << run.output;
    // The purge forgets the links that the helper made for the unit.
    EXPECT_EQ(Present(root / "calls") ? ReadFile(root / "calls") : "",
              c.purged ? "purge quendril-agent.service\n" : "");
    EXPECT_EQ(fs::exists(key), c.stored);
    EXPECT_EQ(Present(root / "etc/quendril-agent"), !c.purged || c.own);
    EXPECT_EQ(Present(root / "etc/quendril-agent/.env"), !c.purged);
    EXPECT_EQ(Present(root / "etc/quendril-agent/certificates.yaml.dpkg-old"), !c.purged);
    if (c.own) {
      EXPECT_EQ(ReadFile(root / "etc/quendril-agent/notes.txt"), "mine\n");
      EXPECT_EQ(ReadFile(root / "etc/quendril-agent/ssl/site.pem"), "mine\n");
    }
    for (const char* log : logs) EXPECT_EQ(Present(root / log), !c.purged) << log;
    EXPECT_TRUE(Present(root / "var/log/other.log"));
    EXPECT_EQ(run.output, std::string(c.purged && c.stored ? keptLine : "") + (c.own ? ownLine : ""));
  }
}

// postinst writes .env from the template, 0600, only where there is none: an
// operator's file, edited or emptied, is never touched, on an upgrade neither.
TEST_F(PackageTest, PostinstWritesEnvOnlyWhereItIsMissing) {
  TempDir dir;
  Succeeds({"dpkg-deb", "-e", deb_, dir.str() + "/control"});
  Succeeds({"dpkg-deb", "-x", deb_, dir.str() + "/pkg"});
  const std::string templ = ReadFile(dir / "pkg/usr/share/quendril-agent/env.template");
  const fs::path bin = dir / "bin";
  WriteScript(bin / "deb-systemd-helper", "exit 0\n");
  struct Case {
    const char* name;
    const char* existing;  // nullptr: no .env
    const char* version;   // the version configured before, "" on a first install
  };
  const Case cases[] = {
      {"first install", nullptr, ""},
      {"upgrade with an edited .env", "API_URL=https://edited.example.test\n", "1.2.2-2"},
      {"upgrade with an emptied .env", "", "1.2.2-2"},
      {"upgrade after the operator removed it", nullptr, "1.2.2-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    fs::create_directories(root / "etc/quendril-agent");
    WriteFile(root / "usr/share/quendril-agent/env.template", templ, 0644);
    const fs::path env = root / "etc/quendril-agent/.env";
    if (c.existing != nullptr) WriteFile(env, c.existing, 0640);
    ProgramResult run =
        RunProgram({"env", "DPKG_ROOT=" + root.str(), "PATH=" + bin.string() + ":/usr/bin:/bin",
                    (dir / "control/postinst").string(), "configure", c.version});
    EXPECT_EQ(run.status, 0) << run.output;
    ASSERT_TRUE(fs::exists(env));
    EXPECT_EQ(ReadFile(env), c.existing != nullptr ? std::string(c.existing) : templ);
    EXPECT_EQ(FileMode(env), c.existing != nullptr ? 0640u : 0600u);
    EXPECT_FALSE(Present(root / "etc/quendril-agent/.env.dpkg-tmp"));
  }
}

// The alert rules that the package ships are the ones the manual page shows,
// so that what an operator copies is what was tested.
TEST_F(PackageTest, ManualPageShowsTheShippedAlertRules) {
  TempDir dir;
  Succeeds({"dpkg-deb", "-x", deb_, dir.str()});
  const std::string shipped = ReadFile(dir / "usr/share/quendril-agent/alerts.rules.yml");
  ASSERT_NE(shipped.find("alert:"), std::string::npos);
  const fs::path source = QUENDRIL_SOURCE_DIR;

  // The manual page's block after ".nf" and ".RS" that begins with "groups:",
  // its escaped hyphens as they print.
  const std::string page = ReadFile(source / "packaging/quendril-agent.8");
  const size_t at = page.find(".RS\ngroups:\n");
  ASSERT_NE(at, std::string::npos) << "no alert rules in the manual page";
  std::string block = page.substr(at + 4, page.find(".RE\n", at) - at - 4);
  for (size_t i; (i = block.find("\\-")) != std::string::npos;) block.erase(i, 1);
  for (size_t i; (i = block.find("\\(dq")) != std::string::npos;) block.replace(i, 4, "\"");
  EXPECT_EQ(block, shipped);
}

// The unit that the package ships is the one that "install" writes for the
// packaged executable, to the byte: an operator's unit in /etc and the
// packaged one differ in nothing but their place.
TEST_F(PackageTest, PackagedUnitIsWhatInstallWritesForThePackagedExecutable) {
  TempDir dir;
  Succeeds({"dpkg-deb", "-x", deb_, dir.str() + "/pkg"});
  const fs::path host = dir / "host";
  fs::create_directories(host / "etc/systemd/system");
  struct Idle : service::Interface {
    Result<void> Start(service::Service&) override { return {}; }
    Result<void> Stop(service::Service&) override { return {}; }
  } program;
  service::System system{
      host.string(),
      "/usr/lib/quendril-agent/quendril-agent",
      [](const std::string&, const std::vector<std::string>&) { return process::Outcome{}; },
      {}};
  auto made = service::New(program, daemon::Settings(), system, service::Init::Systemd);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  auto installed = (*made)->Install();
  ASSERT_TRUE(installed.has_value()) << installed.error().Message();

  EXPECT_EQ(ReadFile(dir / "pkg/lib/systemd/system/quendril-agent.service"),
            ReadFile(host / "etc/systemd/system/quendril-agent.service"));
}

// systemd's own tools on the unpacked package: the unit with its drop-in
// passes verification without a word (an unknown or misspelt setting is only
// warned of), and the sandbox rates at most 4.9 ("OK").
TEST_F(PackageTest, SandboxedUnitVerifiesAndRatesAtMost4Point9) {
  TempDir dir;
  Succeeds({"dpkg-deb", "-x", deb_, dir.str() + "/pkg"});
  const fs::path units = dir / "pkg/lib/systemd/system";

  // verify wants the executable on this host: the unit goes to a folder of its
  // own, naming a stand-in for it; the drop-in goes beside it as it is.
  const fs::path exe = dir / "agent/quendril-agent";
  fs::create_directories(exe.parent_path());
  fs::copy_file("/bin/true", exe);
  std::string unit = ReadFile(units / "quendril-agent.service");
  const std::string packaged = "/usr/lib/quendril-agent/quendril-agent";
  for (size_t at; (at = unit.find(packaged)) != std::string::npos;)
    unit.replace(at, packaged.size(), exe.string());
  const fs::path verify = dir / "verify";
  WriteFile(verify / "quendril-agent.service", unit, 0644);
  // The drop-in's start-up check runs the same executable.
  std::string dropIn = ReadFile(units / "quendril-agent.service.d/hardening.conf");
  for (size_t at; (at = dropIn.find(packaged)) != std::string::npos;)
    dropIn.replace(at, packaged.size(), exe.string());
  WriteFile(verify / "quendril-agent.service.d/hardening.conf", dropIn, 0644);
  // And the reload's, as shipped.
  WriteFile(verify / "quendril-agent.service.d/reload.conf",
            ReadFile(units / "quendril-agent.service.d/reload.conf"), 0644);
  ProgramResult verified = RunProgram({"env", "SYSTEMD_UNIT_PATH=" + verify.string() + ":", "systemd-analyze",
                                       "verify", "--man=no", (verify / "quendril-agent.service").string()});
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_EQ(verified.output, "");

  ProgramResult rated = RunProgram({"systemd-analyze", "security", "--offline=true",
                                    "--root=" + dir.str() + "/pkg", "--no-pager", "quendril-agent.service"});
  const std::string marker = "Overall exposure level for quendril-agent.service: ";
  size_t at = rated.output.find(marker);
  ASSERT_NE(at, std::string::npos) << rated.output;
  double exposure = std::stod(rated.output.substr(at + marker.size()));
  EXPECT_LE(exposure, 4.9) << rated.output;
  // The rating counts the drop-in: without it the unit is "UNSAFE".
  for (const char* setting : {"ProtectSystem=", "NoNewPrivileges=", "CapabilityBoundingSet=~CAP_SYS_ADMIN"}) {
    size_t line = rated.output.find(setting);
    ASSERT_NE(line, std::string::npos) << setting;
    EXPECT_EQ(rated.output.substr(rated.output.rfind('\n', line) + 1, 3), "\u2713") << setting;
  }
}

// logrotate takes the file as it is shipped, and a real rotation of logs moved
// into a temporary folder keeps their mode, compresses and truncates in place.
TEST_F(PackageTest, LogrotateRotatesTheLogsKeepingTheirMode) {
  TempDir dir;
  Succeeds({"dpkg-deb", "-x", deb_, dir.str() + "/pkg"});
  const fs::path conf = dir / "pkg/etc/logrotate.d/quendril-agent";
  ProgramResult debug = RunProgram({"logrotate", "-d", "-s", (dir / "debug.state").string(), conf.string()});
  ASSERT_NE(debug.status, 127) << "logrotate is missing: scripts/setup installs it";
  EXPECT_EQ(debug.status, 0) << debug.output;
  EXPECT_EQ(debug.output.find("error"), std::string::npos) << debug.output;
  EXPECT_NE(debug.output.find("weekly (8 rotations)"), std::string::npos) << debug.output;

  std::string text = ReadFile(conf);
  const fs::path logs = dir / "log";
  for (size_t at; (at = text.find("/var/log/")) != std::string::npos;)
    text.replace(at, 9, logs.string() + "/");
  WriteFile(dir / "moved.conf", text, 0644);
  const fs::path log = logs / "quendril-agent.log";
  // Two forced rotations: the first keeps .1 plain (delaycompress), the second compresses it.
  for (int round = 1; round <= 2; ++round) {
    WriteFile(log, "round " + std::to_string(round) + "\n", 0600);
    Succeeds({"logrotate", "-f", "-s", (dir / "state").string(), (dir / "moved.conf").string()});
  }
  EXPECT_EQ(ReadFile(log), "");
  EXPECT_EQ(FileMode(log), 0600u);
  EXPECT_EQ(ReadFile(logs / "quendril-agent.log.1"), "round 2\n");
  EXPECT_EQ(FileMode(logs / "quendril-agent.log.1"), 0600u);
  ASSERT_TRUE(fs::exists(logs / "quendril-agent.log.2.gz"));
  EXPECT_EQ(FileMode(logs / "quendril-agent.log.2.gz"), 0600u);
  EXPECT_EQ(Succeeds({"gzip", "-dc", (logs / "quendril-agent.log.2.gz").string()}), "round 1\n");
}

TEST_F(PackageTest, LintianFindsNoError) {
  ProgramResult lintian = RunProgram({"lintian", "--tag-display-limit", "0", deb_}, 300s);
  ASSERT_TRUE(lintian.status.has_value()) << "lintian did not finish";
  ASSERT_NE(*lintian.status, 127) << "lintian is missing: scripts/setup installs it";
  std::istringstream lines(lintian.output);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("E: ")) << line;
    EXPECT_EQ(line.find("manual-page"), std::string::npos) << line;
    // No warning about the maintainer scripts or the service.
    if (line.starts_with("W: ")) {
      for (const char* topic : {"maintainer-script", "systemd", "init.d", "init-script", "postinst", "prerm",
                                "postrm", "logrotate"}) {
        EXPECT_EQ(line.find(topic), std::string::npos) << line;
      }
    }
  }
  EXPECT_EQ(lintian.status, 0) << lintian.output;
}

TEST_F(PackageTest, ShippedExamplesLetTheAgentStart) {
  // Both examples (.env's template) are all comments; an edit that breaks their syntax would
  // stop the agent at start-up on every fresh install.
  TempDir dir;
  Succeeds({"dpkg-deb", "-x", deb_, dir.str()});
  DevServer server;
  Agent agent;
  agent.WriteEnv(ReadFile(dir / "usr/share/quendril-agent/env.template"));
  agent.WriteCertificatesYaml(ReadFile(dir / "etc/quendril-agent/certificates.yaml"));
  agent.Start({{"API_URL", server.BaseUrl()}, {"API_TOKEN", *server.Token()}});
  ASSERT_TRUE(agent.WaitForOutput("🚀 Quendril Agent started", 30s)) << agent.Stdout() << agent.Stderr();
  EXPECT_TRUE(server.WaitForRequests("/get-task", 1, 30s)) << server.Log();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0);
}

// Holds an exclusive lock on a file for its life: two test runs on one
// machine must not install and purge the package under each other.
class MachineLock {
 public:
  explicit MachineLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~MachineLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  int fd_;
};

// Purges the package when the test ends, however it ends, and drops the keys
// that the purge keeps: they are the test's own.
struct PurgeAtEnd {
  ~PurgeAtEnd() {
    RunProgram({"dpkg", "--purge", kName}, 300s);
    fs::remove_all("/var/lib/quendril-agent");
  }
};

TEST_F(PackageTest, InstalledAgentRunsFromTheSystemsDirectoriesAndPurgeKeepsOnlyTheKeys) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "not root: the package was built and inspected, but installing it needs root";
  }
  MachineLock lock(fs::temp_directory_path() / "quendril-agent-package-test.lock");
  const fs::path etc = "/etc/quendril-agent", state = "/var/lib/quendril-agent",
                 lib = "/usr/lib/quendril-agent", sbin = "/usr/sbin/quendril-agent",
                 doc = "/usr/share/doc/quendril-agent";
  std::string status;
  if (KnownToDpkg(&status) || Present(etc) || Present(state) || Present(lib) || Present(sbin)) {
    GTEST_SKIP() << "quendril-agent is already on this machine (" << status
                 << "): the install part is skipped to leave it as it is";
  }

  PurgeAtEnd purge;
  // Unconfigured, the agent is not started; the line says how. This host may
  // not run systemd: the unit is enabled all the same, for the next boot.
  std::string installed = Succeeds({"dpkg", "-i", deb_});
  EXPECT_NE(
      installed.find("quendril-agent: not started: set API_URL and API_TOKEN in /etc/quendril-agent/.env"),
      std::string::npos)
      << installed;
  const fs::path wants = "/etc/systemd/system/multi-user.target.wants/quendril-agent.service";
  EXPECT_TRUE(Present(wants));
  EXPECT_EQ(ReadFile(etc / ".env"), ReadFile("/usr/share/quendril-agent/env.template"));
  EXPECT_EQ(FileMode(etc / ".env"), 0600u);

  DevServer server;
  server.PutCertificate({{"id", 7}, {"common_name", "www.example.test"}});
  // Queued first, so that the agent's first poll takes it.
  int64_t task = server.AddTask(7, "CSR_UPDATE");
  const std::string env = "API_URL=" + server.BaseUrl() + "\nAPI_TOKEN=" + *server.Token() + "\n";
  WriteFile(etc / ".env", env, 0600);
  {
    Agent agent(sbin, Agent::InPlace{});
    agent.Start();
    ASSERT_TRUE(agent.WaitForOutput("🚀 Quendril Agent started", 30s)) << agent.Stdout() << agent.Stderr();
    ASSERT_TRUE(server.WaitForRequests("/task/" + std::to_string(task) + "/report", 1, 60s))
        << agent.Stdout() << server.Log();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(30s), 0);
    EXPECT_NE(agent.Stdout().find("🛑 Quendril Agent stopped"), std::string::npos) << agent.Stdout();
  }
  nlohmann::json reports = server.State()["reports"];
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["body"].value("status", std::string()), "completed") << reports.dump();
  // The key the agent made lies in the state directory, reached through data/.
  std::vector<fs::path> keys;
  ASSERT_TRUE(fs::is_directory(state / "private")) << reports.dump();
  for (const auto& e : fs::recursive_directory_iterator(state / "private")) {
    if (e.is_regular_file()) keys.push_back(e.path());
  }
  ASSERT_FALSE(keys.empty()) << "no key under " << state / "private";
  EXPECT_EQ(FileMode(state), 0700u);

  // Installing again over it keeps the edited configuration.
  Succeeds({"dpkg", "-i", deb_});
  EXPECT_EQ(ReadFile(etc / ".env"), env);

  // Removal takes the program and keeps configuration and keys.
  Succeeds({"dpkg", "-r", kName});
  EXPECT_FALSE(Present(lib));
  EXPECT_FALSE(Present(sbin));
  EXPECT_EQ(ReadFile(etc / ".env"), env);
  EXPECT_TRUE(fs::exists(keys[0]));

  std::string purged = Succeeds({"dpkg", "--purge", kName});
  for (const fs::path& gone :
       {etc, lib, sbin, doc, wants, fs::path("/lib/systemd/system/quendril-agent.service"),
        fs::path("/etc/logrotate.d/quendril-agent")}) {
    EXPECT_FALSE(Present(gone)) << gone << " is left after the purge";
  }
  EXPECT_TRUE(fs::exists(keys[0]));
  EXPECT_NE(purged.find("quendril-agent: /var/lib/quendril-agent is kept"), std::string::npos) << purged;
  EXPECT_FALSE(KnownToDpkg(&status)) << status;
}

// Whether `done` came true before the deadline, asked every 100 ms.
template <typename Condition>
bool Within(std::chrono::milliseconds timeout, Condition done) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// On a host without systemd, "quendril-agent install" writes an init script.
// An upgrade restarts the agent it runs, on the new executable; a removal
// stops it and takes the script and its runlevel links away, through the
// agent's own uninstall. (Under systemd, scripts/container-test shows the same.)
TEST_F(PackageTest, InitScriptThatInstallWroteFollowsUpgradeAndRemoval) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: installing the package needs root";
  if (fs::is_directory("/run/systemd/system")) {
    GTEST_SKIP() << "this host runs systemd: install writes a unit here, which scripts/container-test covers";
  }
  MachineLock lock(fs::temp_directory_path() / "quendril-agent-package-test.lock");
  const fs::path script = "/etc/init.d/quendril-agent", pidFile = "/var/run/quendril-agent.pid";
  std::string status;
  if (KnownToDpkg(&status) || Present("/etc/quendril-agent") || Present(script)) {
    GTEST_SKIP() << "quendril-agent is already on this machine (" << status
                 << "): skipped to leave it as it is";
  }
  PurgeAtEnd purge;
  struct DropScriptAtEnd {  // should the removal have left it
    ~DropScriptAtEnd() {
      RunProgram({"sh", "-c",
                  "[ -f /etc/init.d/quendril-agent ] || exit 0; /etc/init.d/quendril-agent stop; "
                  "update-rc.d -f quendril-agent remove; rm -f /etc/init.d/quendril-agent"});
    }
  } dropScript;

  Succeeds({"dpkg", "-i", deb_});
  DevServer server;
  WriteFile("/etc/quendril-agent/.env",
            "API_URL=" + server.BaseUrl() + "\nAPI_TOKEN=" + *server.Token() + "\n", 0600);
  Succeeds({"/usr/sbin/quendril-agent", "install"});
  ASSERT_TRUE(fs::exists(script));
  Succeeds({"/usr/sbin/quendril-agent", "start"});
  ASSERT_TRUE(server.WaitForRequests("/get-task", 1, 30s)) << server.Log();
  const pid_t first = std::stoi(ReadFile(pidFile));
  ASSERT_TRUE(Alive(first));

  Succeeds({"dpkg", "-i", deb_});
  const pid_t second = std::stoi(ReadFile(pidFile));
  EXPECT_NE(second, first);
  EXPECT_TRUE(Within(30s, [&] { return !Alive(first); })) << "the old agent still runs";
  EXPECT_TRUE(Alive(second));
  EXPECT_TRUE(server.WaitForRequests("/get-task", 2, 30s)) << server.Log();

  Succeeds({"dpkg", "-r", kName});
  EXPECT_TRUE(Within(30s, [&] { return !Alive(second); })) << "the agent still runs after the removal";
  EXPECT_FALSE(Present(script));
  EXPECT_FALSE(Present(pidFile));
  for (const char* link : {"/etc/rc2.d/S01quendril-agent", "/etc/rc0.d/K01quendril-agent"}) {
    EXPECT_FALSE(Present(link)) << link;
  }
  ProgramResult links = RunProgram({"sh", "-c", "ls /etc/rc?.d | grep quendril-agent"});
  EXPECT_EQ(links.output, "");
}

}  // namespace
}  // namespace quendril::testing

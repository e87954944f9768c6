/*
 * Installs the agent as a systemd service below a temporary root and checks the unit's text and
 * mode, the systemctl calls, and what remains after a refusal or a failure. InstallUnder is the
 * path the tests share: it builds a service on a recorder's host, and Install writes the unit
 * below the root while the recorder collects the commands and can answer one with an error. The
 * last test hands the written unit to the real systemd-analyze.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/service/service.hpp"
#include "tests/service/fakes.hpp"
#include "tests/support/support.hpp"

namespace quendril::service {
namespace {

namespace fs = std::filesystem;
using quendril::testing::FileMode;
using quendril::testing::ReadFile;
using quendril::testing::TempDir;
using quendril::testing::WriteFile;
using testing::IdleProgram;
using testing::Recorder;
using testing::RunProgram;

const Config& kConfig = testing::kAgentConfig;

std::string UnitPath(const TempDir& root) {
  return root.str() + "/etc/systemd/system/quendril-agent.service";
}

Result<void> InstallUnder(const TempDir& root, const std::string& executable, Recorder& recorder) {
  // A fresh temporary root has no /etc, so the unit's directory is made first.
  fs::create_directories(root / "etc/systemd/system");
  IdleProgram program;
  auto service = New(program, kConfig, recorder.Host(root.str(), executable), Init::Systemd);
  // An error from New and one from Install reach the caller in the same form, so a test need not
  // know which of them refused.
  if (!service) return Fail(service.error());
  return (*service)->Install();
}

TEST(SystemdTest, UnitTextSectionBySection) {
  TempDir root;
  Recorder recorder;
  ASSERT_TRUE(InstallUnder(root, "/opt/quendril agent/bin/quendril-agent", recorder).has_value());

  // The blank is written in two ways: the condition takes the path as it stands, while ExecStart
  // is split into words at blanks and so needs \x20.
  EXPECT_EQ(ReadFile(UnitPath(root)),
            "[Unit]\n"
            "Description=Certificate management agent\n"
            "ConditionFileIsExecutable=/opt/quendril agent/bin/quendril-agent\n"
            "\n"
            "[Service]\n"
            "StartLimitInterval=5\n"
            "StartLimitBurst=10\n"
            "ExecStart=/opt/quendril\\x20agent/bin/quendril-agent\n"
            "Restart=always\n"
            "RestartSec=120\n"
            "EnvironmentFile=-/etc/sysconfig/quendril-agent\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(FileMode(UnitPath(root)), 0644u);
}

// The mode is the unit's own, whatever the umask of the installing shell.
TEST(SystemdTest, UnitModeIgnoresUmask) {
  TempDir root;
  Recorder recorder;
  // With this umask a file created as 0644 would end up 0600. The umask belongs to the whole
  // process, so it is put back before an assertion can leave the test.
  mode_t old = ::umask(077);
  auto installed = InstallUnder(root, "/opt/q/quendril-agent", recorder);
  ::umask(old);
  ASSERT_TRUE(installed.has_value()) << installed.error().Message();
  EXPECT_EQ(FileMode(UnitPath(root)), 0644u);
}

// A reload that fails after enable made its links: the links and the unit go
// again, so that the retry is not refused as "Init already exists".
TEST(SystemdTest, InstallFailingAtTheReloadTakesBackWhatItDid) {
  TempDir root;
  Recorder recorder;
  recorder.answers = {{"systemctl daemon-reload", Fail(Error("exit status 1"))}};

  auto installed = InstallUnder(root, "/opt/q/quendril-agent", recorder);

  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().Message(), "exit status 1");
  // The calls are compared in order: disable comes last, as the answer to the failed reload, and
  // the error above is still the reload's own.
  EXPECT_EQ(recorder.calls,
            (std::vector<testing::Call>{{"systemctl", {"enable", "quendril-agent.service"}},
                                        {"systemctl", {"daemon-reload"}},
                                        {"systemctl", {"disable", "quendril-agent.service"}}}));
  EXPECT_FALSE(fs::exists(UnitPath(root)));
}

// systemd refuses such executables however they are escaped; a line break
// would even start a directive of its own.
TEST(SystemdTest, RefusesExecutablesSystemdCannotRun) {
  for (const std::string exe : {"/opt/it's/agent", "/opt/a\"b/agent", "/opt/a\\b/agent",
                                "/opt/x\nExecStartPre=/bin/evil", "/opt/tab\there/agent"}) {
    SCOPED_TRACE(exe);
    // A root and a recorder for each path, so that a unit or call left by one cannot count for the
    // next.
    TempDir root;
    Recorder recorder;
    auto installed = InstallUnder(root, exe, recorder);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().Message(), "Executable path cannot be run by systemd: " + exe);
    EXPECT_FALSE(fs::exists(UnitPath(root)));
    EXPECT_TRUE(recorder.calls.empty());
  }
}

std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  // Walks PATH from colon to colon: for "/a:/b" start is 0, then 3, then 6, which is past the size
  // of 5 and ends the loop.
  for (size_t start = 0; start <= dirs.size();) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(start, colon - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return "";
}

// systemd's own checker reads the unit: ExecStart must resolve to the real
// executable even with a blank and a "%" in its path.
TEST(SystemdTest, UnitPassesSystemdVerification) {
  const std::string analyze = FindOnPath("systemd-analyze");
  ASSERT_FALSE(analyze.empty()) << "systemd-analyze not found on PATH: install the Debian package systemd "
                                   "(scripts/setup lists it)";
  TempDir root;
  // A bare "%" begins a specifier in a unit file, so this path fails the check unless Install
  // escapes it.
  const fs::path exe = root / "opt/quendril agent/100%/quendril-agent";
  fs::create_directories(exe.parent_path());
  fs::copy_file("/bin/true", exe);
  Recorder recorder;
  ASSERT_TRUE(InstallUnder(root, exe.string(), recorder).has_value());

  auto verified = RunProgram({analyze, "verify", UnitPath(root)});
  EXPECT_EQ(verified.error, "") << verified.output;
  // The output must be empty too, so that a mere warning from the checker fails the test.
  EXPECT_EQ(verified.output, "");

  // The checker does catch a unit whose command is not there.
  fs::remove(exe);
  auto missing = RunProgram({analyze, "verify", UnitPath(root)});
  EXPECT_EQ(missing.error, "exit status 1");
  EXPECT_NE(missing.output.find("is not executable"), std::string::npos) << missing.output;
}

}  // namespace
}  // namespace quendril::service

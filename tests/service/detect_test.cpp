/*
 * Checks how Detect picks an init system from marker files and folders below a root, and from what
 * initctl answers. Each case builds a fresh root with its markers and runs Detect through a
 * Recorder, which answers for initctl and notes whether it was asked. The second test goes through
 * New without naming an init system and reads the choice off the command that Start issues.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/service/service.hpp"
#include "tests/service/fakes.hpp"
#include "tests/support/support.hpp"

namespace quendril::service {
namespace {

namespace fs = std::filesystem;
using quendril::testing::TempDir;
using quendril::testing::WriteFile;
using testing::Call;
using testing::Recorder;

TEST(DetectTest, TakesTheFirstInitSystemWhoseMarkersTheHostHas) {
  // Spelled as Key joins a call, the name and its arguments with single blanks; otherwise the
  // Recorder would not find the answer.
  const std::string kVersion = "initctl version";
  struct Case {
    const char* label;
    std::vector<std::string> dirs, files;
    // An error here stands for an initctl that fails. With output that does not name upstart, the
    // search goes on, so the case with "initctl 0.1" ends at OpenRC.
    Result<std::string> initctlVersion;
    Init want;
  };
  // Markers of several init systems at once. Used with and without the systemd folder, they show
  // the precedence: Systemd with it, Upstart without.
  const std::vector<std::string> all = {"sbin/upstart-udev-bridge", "sbin/openrc-run", "etc/init.d/rcS",
                                        "sbin/procd"};
  const Case cases[] = {
      {"bare host", {}, {}, "", Init::SystemV},
      {"systemd before all", {"run/systemd/system"}, all, "", Init::Systemd},
      {"systemd marker must be a directory", {}, {"run/systemd/system"}, "", Init::SystemV},
      {"upstart bridge", {}, all, "", Init::Upstart},
      {"initctl of upstart", {}, {"sbin/initctl", "sbin/openrc-run"}, "init (upstart 1.12.1)", Init::Upstart},
      {"initctl of another init", {}, {"sbin/initctl", "sbin/openrc-run"}, "initctl 0.1", Init::OpenRC},
      {"initctl failing", {}, {"sbin/initctl"}, Fail(Error("exit status 1")), Init::SystemV},
      {"openrc", {}, {"sbin/openrc-run", "etc/init.d/rcS", "sbin/procd"}, "", Init::OpenRC},
      {"rcS alone", {}, {"etc/init.d/rcS"}, "", Init::RcS},
      {"rcS beside System V's rc", {}, {"etc/init.d/rcS", "etc/init.d/rc"}, "", Init::SystemV},
      {"rcS beside procd", {}, {"etc/init.d/rcS", "sbin/procd"}, "", Init::Procd},
      {"procd", {}, {"sbin/procd"}, "", Init::Procd},
      {"System V", {}, {"etc/init.d/rc", "usr/sbin/update-rc.d"}, "", Init::SystemV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    for (const auto& d : c.dirs) fs::create_directories(root / d);
    for (const auto& f : c.files) WriteFile(root / f, "", 0755);
    Recorder recorder;
    // The answer is set in every case, even where initctl must not run; the comparison of calls
    // below catches a needless question.
    recorder.answers = {{kVersion, c.initctlVersion}};

    EXPECT_EQ(Detect(recorder.Host(root.str(), "/opt/q/quendril-agent")), c.want);

    // initctl is only asked where the host has it, and never on systemd.
    bool asks =
        c.want != Init::Systemd && std::find(c.files.begin(), c.files.end(), "sbin/initctl") != c.files.end();
    const std::vector<Call> want = asks ? std::vector<Call>{{"initctl", {"version"}}} : std::vector<Call>{};
    EXPECT_EQ(recorder.calls, want);
  }
}

TEST(DetectTest, NewUsesTheDetectedInitSystem) {
  TempDir root;
  fs::create_directories(root / "sbin");
  fs::create_directories(root / "etc/init.d");
  WriteFile(root / "sbin/openrc-run", "", 0755);
  Recorder recorder;
  testing::IdleProgram program;
  auto service = New(program, testing::kAgentConfig, recorder.Host(root.str(), "/opt/q/quendril-agent"));
  ASSERT_TRUE(service.has_value());

  // rc-service is the command of OpenRC, so this call shows which init system New settled on.
  ASSERT_TRUE((*service)->Start().has_value());
  EXPECT_EQ(recorder.calls, (std::vector<Call>{{"rc-service", {"quendril-agent", "start"}}}));
}

}  // namespace
}  // namespace quendril::service

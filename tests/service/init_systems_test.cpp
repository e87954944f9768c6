/*
 * Checks how a service is installed, removed, started and stopped under each init system, with a
 * temporary folder as the host's root. A table of cases drives one parameterized fixture, which
 * builds a service over a Recorder, so the init system's commands are noted and answered instead
 * of run. Each test then compares the recorded commands, the definition on disk and the returned
 * error with its row of the table. The tests after the fixture cover what a table cannot: runlevel
 * links, generated shell code run for real with its folders moved, and refused settings. Recorded
 * commands pile up, so a test clears them between operations it wants to tell apart.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/service/service.hpp"
#include "app/utils/print/print.hpp"
#include "tests/service/fakes.hpp"
#include "tests/support/support.hpp"

namespace quendril::service {
namespace {

namespace fs = std::filesystem;
using quendril::testing::FileMode;
using quendril::testing::ReadFile;
using quendril::testing::SplitLines;
using quendril::testing::TempDir;
using quendril::testing::WriteFile;
using testing::Call;
using testing::IdleProgram;
using testing::Key;
using testing::Recorder;
using testing::RunProgram;

const Config& kConfig = testing::kAgentConfig;
// A blank in the path shows whether each definition keeps it one word.
const std::string kExecutable = "/opt/quendril agent/quendril-agent";
// The table is built before a temporary folder exists, so a command that lies under the root
// carries this mark until Expected() puts the real path in.
const std::string kRootMark = "{root}";

// One row of the table: what the host looks like, and what each operation must then write or run.
struct InitCase {
  std::string label;
  Init init;
  // Created as empty executables under the root. The three SystemV rows differ in this:
  // update-rc.d, chkconfig, or neither, which leaves the runlevel links.
  std::vector<std::string> hostFiles;  // tools the host has, which decide how it registers
  // Path from the root, with its leading slash; Definition() relies on that slash when it joins
  // the two as strings.
  std::string definition;
  // 0755 also marks the definition as a shell script, which the install test passes to sh for a
  // syntax check.
  unsigned mode;
  // Compared as whole sequences, so order counts: systemd must see enable before daemon-reload. An
  // empty list means the operation runs no command.
  std::vector<Call> install, uninstall;  // a name may begin with {root}
  Call start, stop;
  // Each must equal a whole line, tabs included. Their order and the definition's other lines are
  // not checked.
  std::vector<std::string> lines;  // lines the definition must hold
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a failing case
// instead of the struct's raw bytes.
void PrintTo(const InitCase& c, std::ostream* os) { *os << c.label; }

// These strings and lists must stay above kCases: globals in one file are initialized in order of
// definition, and the table copies them.
const std::string kScript = "{root}/etc/init.d/quendril-agent";
const std::string kRcS = "{root}/etc/init.d/S50quendril-agent";

// Shared by the rcs and SystemV rows, whose scripts put the agent in the background themselves.
// The single quotes keep the blank in the path inside one word.
const std::vector<std::string> kDaemonScriptLines = {
    "cmd='/opt/quendril agent/quendril-agent'",
    "stdout_log=\"/var/log/$name.log\"",
    "stderr_log=\"/var/log/$name.err\"",
    "\t\t\t\"$cmd\" </dev/null >>\"$stdout_log\" 2>>\"$stderr_log\" &",
};

// Takes the first list by value, so the shared lists passed in stay as they are.
std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The header that insserv-style tools read, followed by the shared script lines. Runlevels 2 3 4 5
// are the same ones that get an S50 link when no tool is there.
const std::vector<std::string> kSystemVLines =
    Plus({"# Provides:          quendril-agent", "# Short-Description: Quendril Agent",
          "# Description:       Certificate management agent", "# Default-Start:     2 3 4 5"},
         kDaemonScriptLines);

// The blank in the executable's path is kept in two ways: systemd's unit holds the escape \x20,
// the other definitions quote the path. The rcs and sysv_links rows expect no commands for install
// and uninstall: the S50 file name or the runlevel links do the registering.
const InitCase kCases[] = {
    {"systemd",
     Init::Systemd,
     {},
     "/etc/systemd/system/quendril-agent.service",
     0644,
     {{"systemctl", {"enable", "quendril-agent.service"}}, {"systemctl", {"daemon-reload"}}},
     {{"systemctl", {"disable", "quendril-agent.service"}}, {"systemctl", {"daemon-reload"}}},
     {"systemctl", {"start", "quendril-agent.service"}},
     {"systemctl", {"stop", "quendril-agent.service"}},
     {"ExecStart=/opt/quendril\\x20agent/quendril-agent"}},
    {"upstart",
     Init::Upstart,
     {},
     "/etc/init/quendril-agent.conf",
     0644,
     {{"initctl", {"reload-configuration"}}},
     {{"initctl", {"reload-configuration"}}},
     {"initctl", {"start", "quendril-agent"}},
     {"initctl", {"stop", "quendril-agent"}},
     {"description \"Certificate management agent\"", "respawn",
      "\texec '/opt/quendril agent/quendril-agent' >>/var/log/quendril-agent.log "
      "2>>/var/log/quendril-agent.err"}},
    {"openrc",
     Init::OpenRC,
     {},
     "/etc/init.d/quendril-agent",
     0755,
     {{"rc-update", {"add", "quendril-agent", "default"}}},
     {{"rc-update", {"del", "quendril-agent", "default"}}},
     {"rc-service", {"quendril-agent", "start"}},
     {"rc-service", {"quendril-agent", "stop"}},
     {"#!/sbin/openrc-run", "name='Quendril Agent'", "description='Certificate management agent'",
      "command='/opt/quendril agent/quendril-agent'", "supervisor=supervise-daemon", "respawn_delay=120",
      "output_log=/var/log/quendril-agent.log", "error_log=/var/log/quendril-agent.err",
      // reload: SIGHUP, which the supervisor hands on.
      "extra_started_commands=reload", "\tsupervise-daemon \"$RC_SVCNAME\" --signal HUP"}},
    {"rcs",
     Init::RcS,
     {},
     "/etc/init.d/S50quendril-agent",
     0755,
     {},
     {},
     {kRcS, {"start"}},
     {kRcS, {"stop"}},
     Plus({"# Quendril Agent: Certificate management agent"}, kDaemonScriptLines)},
    {"procd",
     Init::Procd,
     {},
     "/etc/init.d/quendril-agent",
     0755,
     {{kScript, {"enable"}}},
     {{kScript, {"disable"}}},
     {kScript, {"start"}},
     {kScript, {"stop"}},
     {"#!/bin/sh /etc/rc.common", "USE_PROCD=1",
      "\tprocd_set_param command '/opt/quendril agent/quendril-agent'",
      "\tprocd_set_param respawn 3600 120 0", "reload_service() {",
      "\tprocd_send_signal quendril-agent '*' HUP"}},
    {"sysv_update_rc_d",
     Init::SystemV,
     {"/usr/sbin/update-rc.d"},
     "/etc/init.d/quendril-agent",
     0755,
     {{"update-rc.d", {"quendril-agent", "defaults"}}},
     {{"update-rc.d", {"-f", "quendril-agent", "remove"}}},
     {kScript, {"start"}},
     {kScript, {"stop"}},
     kSystemVLines},
    {"sysv_chkconfig",
     Init::SystemV,
     {"/sbin/chkconfig"},
     "/etc/init.d/quendril-agent",
     0755,
     {{"chkconfig", {"--add", "quendril-agent"}}},
     {{"chkconfig", {"--del", "quendril-agent"}}},
     {kScript, {"start"}},
     {kScript, {"stop"}},
     Plus({"# chkconfig: 2345 50 02"}, kSystemVLines)},
    {"sysv_links",
     Init::SystemV,
     {},
     "/etc/init.d/quendril-agent",
     0755,
     {},
     {},
     {kScript, {"start"}},
     {kScript, {"stop"}},
     kSystemVLines},
};

// GoogleTest builds a new fixture for each test and row, so the root, the recorded commands and
// the service are not shared between them.
class InitSystemTest : public ::testing::TestWithParam<InitCase> {
 protected:
  void SetUp() override {
    // Install does not create the definition's folder; without this it would fail as in
    // UnwritableDefinitionIsReported.
    fs::create_directories(fs::path(Definition()).parent_path());
    for (const auto& f : GetParam().hostFiles) WriteFile(root_.str() + f, "", 0755);
    auto made = New(program_, kConfig, recorder_.Host(root_.str(), kExecutable), GetParam().init);
    // A fatal failure in SetUp skips the test body, so the bodies can use service_ without
    // checking it for null.
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    service_ = std::move(*made);
  }

  // Joined as strings on purpose: with std::filesystem paths, appending an absolute path replaces
  // the left side, and the result would point at the real host's /etc.
  std::string Definition() const { return root_.str() + GetParam().definition; }

  // Works on its own copy of the calls. With the root at /tmp/t,
  // "{root}/etc/init.d/quendril-agent" becomes "/tmp/t/etc/init.d/quendril-agent", while
  // "systemctl" stays as it is. Arguments are not searched for the mark.
  std::vector<Call> Expected(std::vector<Call> calls) const {
    for (auto& call : calls) {
      if (call.name.starts_with(kRootMark)) call.name = root_.str() + call.name.substr(kRootMark.size());
    }
    return calls;
  }

  // Brings a test to the installed state and forgets the commands that took, so that the test sees
  // only its own. A failed ASSERT here returns from this helper only; the calling test goes on.
  void Install() {
    auto installed = service_->Install();
    ASSERT_TRUE(installed.has_value()) << installed.error().Message();
    recorder_.calls.clear();
  }

  // Order matters: members are destroyed in reverse, so service_ goes first, while the program,
  // the recorder that its callbacks point into and the folder still exist.
  TempDir root_;
  Recorder recorder_;
  IdleProgram program_;
  std::unique_ptr<Service> service_;
};

TEST_P(InitSystemTest, InstallWritesDefinitionAndRegistersIt) {
  auto installed = service_->Install();
  ASSERT_TRUE(installed.has_value()) << installed.error().Message();

  EXPECT_EQ(recorder_.calls, Expected(GetParam().install));
  ASSERT_TRUE(fs::exists(Definition()));
  EXPECT_EQ(FileMode(Definition()), GetParam().mode);
  auto lines = SplitLines(ReadFile(Definition()));
  for (const auto& want : GetParam().lines) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << "missing line: " << want;
  }
  // sh -n parses without executing, so scripts meant for openrc-run or rc.common can be checked on
  // a machine that has neither. The 0644 definitions, systemd's and Upstart's, are not shell
  // scripts.
  if (GetParam().mode == 0755) {
    auto checked = RunProgram({"sh", "-n", Definition()});
    EXPECT_EQ(checked.error, "") << checked.output;
  }
}

TEST_P(InitSystemTest, SecondInstallFailsAndLeavesTheFirstDefinition) {
  Install();
  ::chmod(Definition().c_str(), 0700);  // a mark that a rewrite would lose
  const std::string first = ReadFile(Definition());

  auto again = service_->Install();

  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "Init already exists: " + Definition());
  EXPECT_EQ(ReadFile(Definition()), first);
  EXPECT_EQ(FileMode(Definition()), 0700u);
  // Install() cleared the list, so an empty one shows that the refusal came before a command was
  // run.
  EXPECT_TRUE(recorder_.calls.empty());
}

TEST_P(InitSystemTest, UninstallUnregistersAndDeletes) {
  Install();

  auto removed = service_->Uninstall();

  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  EXPECT_EQ(recorder_.calls, Expected(GetParam().uninstall));
  // symlink_status looks at the entry itself; plain exists() would follow a link and miss one left
  // dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Definition())));

  // Installing again works once the definition is gone.
  EXPECT_TRUE(service_->Install().has_value());
}

TEST_P(InitSystemTest, StartAndStopAskTheInitSystem) {
  // Nothing was installed here: Start and Stop pass the request on without looking for the
  // definition first.
  ASSERT_TRUE(service_->Start().has_value());
  EXPECT_EQ(recorder_.calls, Expected({GetParam().start}));
  recorder_.calls.clear();
  ASSERT_TRUE(service_->Stop().has_value());
  EXPECT_EQ(recorder_.calls, Expected({GetParam().stop}));
}

// The first failing command ends the operation with its error, after the
// tool's own words; nothing after it runs, and a failed install leaves no
// definition behind to refuse the retry.
TEST_P(InitSystemTest, FailingCommandEndsTheOperation) {
  // Pairs an operation with its expected commands, so that one loop body serves all four.
  struct Op {
    const char* name;
    Result<void> (Service::*call)();
    std::vector<Call> calls;
  };
  const Op ops[] = {
      {"install", &Service::Install, GetParam().install},
      {"uninstall", &Service::Uninstall, GetParam().uninstall},
      {"start", &Service::Start, {GetParam().start}},
      {"stop", &Service::Stop, {GetParam().stop}},
  };
  for (const auto& op : ops) {
    // Without a command there is nothing to fail; this skips install and uninstall for rcs and
    // sysv_links.
    if (op.calls.empty()) continue;
    SCOPED_TRACE(op.name);
    // An earlier round may have left a definition, which Install would refuse to overwrite.
    // Removing a file that is not there is no error.
    fs::remove(Definition());
    // Uninstall needs something to remove. This runs while no failing answer is set, so its
    // commands succeed.
    if (op.call == &Service::Uninstall) Install();
    recorder_.calls.clear();
    // Only the first command is told to fail. For systemd's install the key is "systemctl enable
    // quendril-agent.service"; daemon-reload would succeed, but must not be reached.
    const Call failing = Expected({op.calls.front()}).front();
    recorder_.answers = {{Key(failing), Fail(Error("exit status 1"))}};
    // The last line lacks its line break: the error line must still start a line of its own.
    recorder_.failureOutput = {{Key(failing), "Failed: no bus\nSystem has not been booted"}};
    recorder_.told.clear();

    auto result = ((*service_).*(op.call))();

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), "exit status 1");
    // Exactly one call: neither the commands that follow nor one that undoes the failed step.
    EXPECT_EQ(recorder_.calls, std::vector<Call>{failing});
    EXPECT_EQ(recorder_.told, "Failed: no bus\nSystem has not been booted\n");
    if (op.call == &Service::Install) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(Definition())));
      recorder_.answers.clear();
      auto retried = service_->Install();
      EXPECT_TRUE(retried.has_value()) << retried.error().Message();
    }
    // Otherwise the failing answer would still be in force for the next round's Install().
    recorder_.answers.clear();
  }
}

// Written into any definition, a line break in the executable's path would
// start a line (a directive, a job stanza) of its own.
TEST_P(InitSystemTest, ExecutableWithControlCharacterIsRefused) {
  // One path each for line feed, tab, escape, delete and carriage return. "\there" is a tab
  // followed by "here". Delete is 0x7f, above the printable range, so a check for codes below 0x20
  // alone would miss it.
  for (const std::string exe : {"/opt/x\nexec /tmp/evil", "/opt/tab\there/agent", "/opt/\x1b[2J/agent",
                                "/opt/del\x7f/agent", "/opt/cr\r/agent"}) {
    SCOPED_TRACE(exe);
    // A second service on the same root and recorder, differing only in the executable. The path
    // is accepted here and refused by Install.
    auto made = New(program_, kConfig, recorder_.Host(root_.str(), exe), GetParam().init);
    ASSERT_TRUE(made.has_value()) << "the agent still runs from such a path; only installing it is refused";

    auto installed = (*made)->Install();

    ASSERT_FALSE(installed.has_value());
    // systemd has a refusal of its own that repeats the path as it is; the others share one that
    // shows it through Escaped.
    const std::string refusal =
        GetParam().init == Init::Systemd
            ? "Executable path cannot be run by systemd: " + exe
            : "Invalid executable path: a line break or control character: " + quendril::Escaped(exe);
    EXPECT_EQ(installed.error().Message(), refusal);
    EXPECT_FALSE(fs::exists(fs::symlink_status(Definition())));
    EXPECT_TRUE(recorder_.calls.empty());
  }
}

// The label becomes the end of the test's name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(All, InitSystemTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.label; });

// The root holds neither update-rc.d nor chkconfig, so the service makes the links itself.
TEST(SystemVTest, WithoutToolsTheRunlevelLinksRegisterTheScript) {
  TempDir root;
  fs::create_directories(root / "etc/init.d");
  fs::create_directories(root / "etc/rc3.d");  // one there already, the others made
  Recorder recorder;
  IdleProgram program;
  auto service = New(program, kConfig, recorder.Host(root.str(), kExecutable), Init::SystemV);
  ASSERT_TRUE(service.has_value());

  ASSERT_TRUE((*service)->Install().has_value());

  // Runlevels 2 to 5 start the agent (S50); 0, 1 and 6 stop it (K02). These are the numbers in the
  // script's "chkconfig: 2345 50 02" line.
  const char* links[] = {
      "etc/rc0.d/K02quendril-agent", "etc/rc1.d/K02quendril-agent", "etc/rc2.d/S50quendril-agent",
      "etc/rc3.d/S50quendril-agent", "etc/rc4.d/S50quendril-agent", "etc/rc5.d/S50quendril-agent",
      "etc/rc6.d/K02quendril-agent",
  };
  for (const char* link : links) {
    SCOPED_TRACE(link);
    ASSERT_TRUE(fs::is_symlink(root / link));
    // The target is relative, so it resolves from etc/rcN.d to etc/init.d under the same root,
    // wherever that root is.
    EXPECT_EQ(fs::read_symlink(root / link), "../init.d/quendril-agent");
    EXPECT_TRUE(fs::equivalent(root / link, root / "etc/init.d/quendril-agent"));
  }

  ASSERT_TRUE((*service)->Uninstall().has_value());
  // The script is gone by now, so following a leftover link would report it as missing; the link
  // itself has to be looked at.
  for (const char* link : links) EXPECT_FALSE(fs::exists(fs::symlink_status(root / link))) << link;
  EXPECT_FALSE(fs::exists(root / "etc/init.d/quendril-agent"));
  EXPECT_TRUE(recorder.calls.empty());
}

// The plain init script at work: the agent goes to the background without
// holding the caller's output open, and stop ends it. Only the runtime folders
// are moved into the temporary root.
TEST(DaemonScriptTest, StartsAndStopsTheExecutable) {
  TempDir root;
  fs::create_directories(root / "etc/init.d");
  fs::create_directories(root / "run");
  fs::create_directories(root / "log");
  // The apostrophe and the blanks test the script's quoting: unescaped, the apostrophe would end
  // the quoted path early.
  const fs::path agent = root / "it's an agent/quendril-agent";
  // A shell runs a trap only after its foreground command ends, so the sleep is put in the
  // background and waited for: a signal interrupts wait and the trap runs at once. The loop's 60
  // rounds keep a forgotten agent from living on for good.
  quendril::testing::WriteScript(agent,
                                 "trap 'echo stopped >&2; exit 0' TERM\n"
                                 "trap 'echo reloaded' HUP\n"
                                 "echo started\n"
                                 "i=0\n"
                                 "while [ $i -lt 60 ]; do sleep 1 & wait $!; i=$((i + 1)); done\n");
  Recorder recorder;
  IdleProgram program;
  auto service = New(program, kConfig, recorder.Host(root.str(), agent.string()), Init::SystemV);
  ASSERT_TRUE(service.has_value());
  ASSERT_TRUE((*service)->Install().has_value());
  std::string script = ReadFile(root / "etc/init.d/quendril-agent");
  // Moves the script's folders: a string that opens with "/var/run/ now opens with the root and
  // /run/. The count makes the test fail if the script stops spelling a folder this way.
  for (const auto& [from, to] : {std::pair{"\"/var/run/", "/run/"}, std::pair{"\"/var/log/", "/log/"}}) {
    size_t found = 0;
    for (size_t at; (at = script.find(from)) != std::string::npos; ++found) {
      script.replace(at, std::string(from).size(), "\"" + root.str() + to);
    }
    ASSERT_GT(found, 0u) << from;
  }
  // The script is about to run for real; a path missed above would reach into the host's own /var.
  ASSERT_EQ(script.find("/var/"), std::string::npos) << script;
  const std::string ctl = (root / "ctl").string();
  WriteFile(ctl, script, 0755);
  // The backgrounded agent is handed to this process, which reaps it once
  // stopped; a zombie would still answer the script's liveness check.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

  // A log left readable by everyone is tightened; the other is created private,
  // whatever the umask of whoever starts the service.
  WriteFile(root / "log/quendril-agent.log", "", 0644);
  // Under umask 022 a plainly created file would be 0644, so 0600 below has to come from the
  // script itself.
  const mode_t umask = ::umask(022);
  auto started = RunProgram({ctl, "start"});
  ::umask(umask);
  EXPECT_EQ(started.error, "");
  EXPECT_EQ(started.output, "Starting quendril-agent\n");
  EXPECT_EQ(FileMode(root / "log/quendril-agent.log"), 0600u);
  EXPECT_EQ(FileMode(root / "log/quendril-agent.err"), 0600u);
  const pid_t pid = std::stoi(ReadFile(root / "run/quendril-agent.pid"));
  // Zero or a negative number would make kill and waitpid address a group of processes instead of
  // the agent.
  ASSERT_GT(pid, 0);
  // Reaping needs its own thread because this one is blocked in RunProgram while the script's stop
  // waits for the agent to disappear.
  std::thread reaper([pid] { ::waitpid(pid, nullptr, 0); });
  // Runs on each way out, a failed ASSERT included. The kill comes first so that waitpid can
  // return; the join must follow, since destroying a joinable thread ends the process. Declared
  // after reaper, it is destroyed before it.
  struct Cleanup {
    pid_t pid;
    std::thread& reaper;
    ~Cleanup() {
      ::kill(pid, SIGKILL);
      reaper.join();
    }
  } cleanup{pid, reaper};

  auto status = RunProgram({ctl, "status"});
  EXPECT_EQ(status.error, "");
  EXPECT_EQ(status.output, "Running\n");
  auto again = RunProgram({ctl, "start"});
  EXPECT_EQ(again.output, "Already started\n");

  // reload is SIGHUP to the running agent, which goes on running.
  auto reloaded = RunProgram({ctl, "reload"});
  EXPECT_EQ(reloaded.error, "");
  EXPECT_EQ(reloaded.output, "Reloading quendril-agent\n");
  // The script returns once the signal is sent, not once the trap has run, so the log is polled
  // for up to ten seconds; the check after the loop gives the verdict.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadFile(root / "log/quendril-agent.log") != "started\nreloaded\n" &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_EQ(ReadFile(root / "log/quendril-agent.log"), "started\nreloaded\n");
  EXPECT_EQ(RunProgram({ctl, "status"}).output, "Running\n");

  auto stopped = RunProgram({ctl, "stop"});
  EXPECT_EQ(stopped.error, "");
  EXPECT_EQ(stopped.output, "Stopping quendril-agent\n");
  EXPECT_FALSE(fs::exists(root / "run/quendril-agent.pid"));
  // Read without polling: stop returns only after the agent has written its last line and gone.
  EXPECT_EQ(ReadFile(root / "log/quendril-agent.err"), "stopped\n");

  auto after = RunProgram({ctl, "status"});
  // LSB exit codes: status gives 3 for a stopped service, and other actions give 7 when it is not
  // running.
  EXPECT_EQ(after.error, "exit status 3");
  EXPECT_EQ(after.output, "Stopped\n");
  auto notRunning = RunProgram({ctl, "reload"});
  EXPECT_EQ(notRunning.error, "exit status 7");
  EXPECT_EQ(notRunning.output, "Not running\n");

  // With its executable gone, start says so and fails as LSB asks.
  fs::remove(agent);
  auto orphan = RunProgram({ctl, "start"});
  EXPECT_EQ(orphan.error, "exit status 5");
  EXPECT_EQ(orphan.output, "Not installed: " + agent.string() + "\n");
  EXPECT_FALSE(fs::exists(root / "run/quendril-agent.pid"));
}

// OpenRC's supervisor and Upstart's shell open the logs themselves; the lines
// that the definitions run first (start_pre, the job's script) leave them
// readable by their owner only. Run here with the logs moved into a temporary
// folder.
TEST(ServiceLogsTest, OpenRCAndUpstartKeepTheirLogsPrivate) {
  struct Case {
    Init init;
    std::string definition;
    std::string log;  // what the log holds afterwards
  };
  // For OpenRC only start_pre runs, so the log keeps just its old line. Upstart's script also
  // starts the agent, which appends "started". In both, the old content must survive the
  // tightening.
  const Case cases[] = {
      {Init::OpenRC, "etc/init.d/quendril-agent", "old\n"},
      {Init::Upstart, "etc/init/quendril-agent.conf", "old\nstarted\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.definition);
    TempDir root;
    fs::create_directories(root / fs::path(c.definition).parent_path());
    const fs::path agent = root / "agent";
    quendril::testing::WriteScript(agent, "echo started\n");
    Recorder recorder;
    IdleProgram program;
    auto service = New(program, kConfig, recorder.Host(root.str(), agent.string()), c.init);
    ASSERT_TRUE(service.has_value());
    ASSERT_TRUE((*service)->Install().has_value());
    std::string text = ReadFile(root / c.definition);
    for (size_t at; (at = text.find("/var/log/")) != std::string::npos;) {
      // 9 is the length of "/var/log/": "/var/log/quendril-agent.log" becomes the same file name
      // directly under the root.
      text.replace(at, 9, root.str() + "/");
    }
    std::string run;
    if (c.init == Init::OpenRC) {
      WriteFile(root / "openrc-run", text);
      // Sourcing the definition only sets its variables and functions, so start_pre can be called
      // without openrc-run.
      run = ". " + (root / "openrc-run").string() + " && start_pre";
    } else {
      // Cuts out the job's script body. "\nscript\n" is 8 characters long, hence begin + 8 and the
      // length less 8; its leading line break keeps it from matching inside "end script". Upstart
      // runs such a body with sh -e, which set -e imitates.
      const size_t begin = text.find("\nscript\n"), end = text.find("end script\n");
      ASSERT_TRUE(begin != std::string::npos && end != std::string::npos) << text;
      run = "set -e\n" + text.substr(begin + 8, end - begin - 8);
    }
    // The .log file exists and is open to all, the .err file does not exist yet: one must be
    // tightened, the other created private.
    WriteFile(root / "quendril-agent.log", "old\n", 0644);
    const mode_t umask = ::umask(022);
    auto ran = RunProgram({"sh", "-c", run});
    ::umask(umask);
    EXPECT_EQ(ran.error, "") << ran.output;
    EXPECT_EQ(ReadFile(root / "quendril-agent.log"), c.log);
    EXPECT_EQ(FileMode(root / "quendril-agent.log"), 0600u);
    EXPECT_EQ(FileMode(root / "quendril-agent.err"), 0600u);
  }
}

TEST(InstallTest, UnwritableDefinitionIsReported) {
  TempDir root;  // no /etc/systemd/system under it
  Recorder recorder;
  IdleProgram program;
  auto service = New(program, kConfig, recorder.Host(root.str(), kExecutable), Init::Systemd);
  ASSERT_TRUE(service.has_value());

  auto installed = (*service)->Install();

  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().Message(),
            "open " + root.str() + "/etc/systemd/system/quendril-agent.service: no such file or directory");
  // The definition is written before anything is registered, so a failed write leaves the init
  // system untouched.
  EXPECT_TRUE(recorder.calls.empty());
}

TEST(NewTest, RefusesSettingsThatWouldBreakTheDefinition) {
  struct Case {
    Config config;
    std::string error;  // empty: accepted
  };
  // "@", "." and "_" may stand inside a name, but a leading dot or dash, a slash or a blank is
  // refused. The display name and description may hold blanks, yet no line break or control
  // character.
  const Case cases[] = {
      {kConfig, ""},
      {{"agent@2.x_y", "A", "B"}, ""},
      {{"", "A", "B"}, "Invalid service name: "},
      {{"../etc/passwd", "A", "B"}, "Invalid service name: ../etc/passwd"},
      {{"a/b", "A", "B"}, "Invalid service name: a/b"},
      {{"a b", "A", "B"}, "Invalid service name: a b"},
      {{".hidden", "A", "B"}, "Invalid service name: .hidden"},
      {{"-x", "A", "B"}, "Invalid service name: -x"},
      {{"agent", "A", "two\nlines"}, "Invalid service settings for agent: a line break or control character"},
      {{"agent", "A\rB", "B"}, "Invalid service settings for agent: a line break or control character"},
  };
  Recorder recorder;
  IdleProgram program;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.Name);
    // Tried with a unit file and with a script, since the same settings must be refused with the
    // same words under both.
    for (Init init : {Init::Systemd, Init::SystemV}) {
      // The root does not exist, and valid settings are still accepted: New does not need the
      // host's folders, only Install does.
      auto made = New(program, c.config, recorder.Host("/nonexistent", kExecutable), init);
      if (c.error.empty()) {
        EXPECT_TRUE(made.has_value()) << made.error().Message();
      } else {
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error().Message(), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace quendril::service

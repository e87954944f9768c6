#include "app/daemon/daemon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/daemon/commands.hpp"
#include "tests/service/fakes.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/support.hpp"

namespace quendril::daemon {
namespace {

namespace fs = std::filesystem;
using quendril::testing::CaptureStderr;
using quendril::testing::CaptureStdout;
using quendril::testing::TempDir;
using service::testing::Call;
using service::testing::Recorder;

const std::string kUnsupported = "\xE2\x9A\xA0\xEF\xB8\x8F Unsupported command: ";

// A systemd host under a temporary root whose programs only record their calls.
struct Host {
  TempDir root;
  Recorder recorder;

  Host() { fs::create_directories(root / "etc/systemd/system"); }
  std::string Unit() const { return root.str() + "/etc/systemd/system/quendril-agent.service"; }
  MakeService Make() {
    return [this](service::Interface& program, const service::Config& config) {
      return service::New(program, config, recorder.Host(root.str(), "/opt/qa/quendril-agent"),
                          service::Init::Systemd);
    };
  }
};

struct Ran {
  int status;
  std::string out;
  std::string err;
};

Ran RunWords(const std::vector<std::string>& args, const MakeService& make) {
  CaptureStdout out;
  CaptureStderr err;
  int status = RunCommand(args, make);
  return {status, out.Take(), err.Take()};
}

// Every word and what it does: the operator's words print; the four service words are matched exactly, print
// nothing on success and ask the init system for their one operation; anything else is refused with status 2,
// on standard error only.
TEST(RunCommandTest, EachWordAndWhatItDoes) {
  const Call start{"systemctl", {"start", "quendril-agent.service"}};
  const Call stop{"systemctl", {"stop", "quendril-agent.service"}};
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    std::vector<Call> calls;
  };
  const Case cases[] = {
      {{"version"}, 0, std::string("quendril-agent ") + QUENDRIL_VERSION + "\n", "", {}},
      {{"--version"}, 0, std::string("quendril-agent ") + QUENDRIL_VERSION + "\n", "", {}},
      {{"help"}, 0, HelpText(), "", {}},
      {{"--help"}, 0, HelpText(), "", {}},
      {{"-h"}, 0, HelpText(), "", {}},
      {{"status", "--jsn"}, 2, "", "\xE2\x9A\xA0\xEF\xB8\x8F Unsupported option: --jsn\n", {}},
      {{"status", "--crit-days", "3"},
       2,
       "",
       "\xE2\x9A\xA0\xEF\xB8\x8F --crit-days goes with --nagios\n",
       {}},
      // A monitoring system reads a plugin's standard output and takes 2 for
      // CRITICAL: with --nagios a usage error is an UNKNOWN line there.
      {{"status", "--warn-days", "x", "--nagios"},
       3,
       "QUENDRIL UNKNOWN - --warn-days needs a whole number of days: x\n",
       "",
       {}},
      {{"status", "--nagios", "--crit-days=-1"},
       3,
       "QUENDRIL UNKNOWN - --crit-days needs a whole number of days: -1\n",
       "",
       {}},
      {{"status", "--nagios", "--jsn"}, 3, "QUENDRIL UNKNOWN - Unsupported option: --jsn\n", "", {}},
      {{"start"}, 0, "", "", {start}},
      {{"start", "now"}, 0, "", "", {start}},  // later words are not the service's
      {{"stop"}, 0, "", "", {stop}},
      {{"Install"}, 2, "", kUnsupported + "Install\n", {}},
      {{"STOP"}, 2, "", kUnsupported + "STOP\n", {}},
      {{"restart"}, 2, "", kUnsupported + "restart\n", {}},
      {{"-v"}, 2, "", kUnsupported + "-v\n", {}},
      {{""}, 2, "", kUnsupported + "\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Host host;
    const Ran ran = RunWords(c.args, host.Make());
    EXPECT_EQ(ran.status, c.status);
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, c.err);
    EXPECT_EQ(host.recorder.calls, c.calls);
  }
}

TEST(RunCommandTest, InstallThenUninstallWriteAndRemoveTheDefinition) {
  Host host;
  Ran installed = RunWords({"install"}, host.Make());
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out + installed.err, "");
  EXPECT_TRUE(fs::exists(host.Unit()));
  EXPECT_EQ(host.recorder.calls, (std::vector<Call>{{"systemctl", {"enable", "quendril-agent.service"}},
                                                    {"systemctl", {"daemon-reload"}}}));

  // A second install leaves the first definition as it is.
  const std::string unit = quendril::testing::ReadFile(host.Unit());
  Ran again = RunWords({"install"}, host.Make());
  EXPECT_EQ(again.status, 2);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "Init already exists: " + host.Unit() + "\n");
  EXPECT_EQ(quendril::testing::ReadFile(host.Unit()), unit);

  host.recorder.calls.clear();
  Ran removed = RunWords({"uninstall"}, host.Make());
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(fs::exists(host.Unit()));
  EXPECT_EQ(host.recorder.calls, (std::vector<Call>{{"systemctl", {"disable", "quendril-agent.service"}},
                                                    {"systemctl", {"daemon-reload"}}}));
}

// What fails on the way, the init system's refusal or the service that cannot
// be made, ends with its text on standard error and status 2.
TEST(RunCommandTest, FailuresGiveStatusTwoWithTheirText) {
  Host host;
  host.recorder.answers["systemctl stop quendril-agent.service"] = Fail(Error("exit status 5"));
  Ran refused = RunWords({"stop"}, host.Make());
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.ends_with("exit status 5\n")) << refused.err;

  const MakeService none = [](service::Interface&, const service::Config&) {
    return Result<std::unique_ptr<service::Service>>(Fail(Error("no init system found")));
  };
  for (const char* word : {"start", "bogus"}) {
    SCOPED_TRACE(word);
    Ran ran = RunWords({word}, none);
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.err, "no init system found\n");
  }
  // The operator's words need no service.
  EXPECT_EQ(RunWords({"version"}, none).status, 0);
  EXPECT_EQ(RunWords({"help"}, none).status, 0);
}

// The words (with their aliases) that the manual page's COMMANDS section
// heads its entries with: the first bold word of each entry, and the bold
// words that a ", " joins to it.
std::map<std::string, std::vector<std::string>> ManualCommands(const std::string& page) {
  std::map<std::string, std::vector<std::string>> words;
  bool inCommands = false, heading = false;
  for (const std::string& line : testing::SplitLines(page)) {
    if (line.starts_with(".SH")) inCommands = line == ".SH COMMANDS";
    if (!inCommands) continue;
    if (line == ".TP") {
      heading = true;
      continue;
    }
    if (!heading) continue;
    heading = false;
    // The macro's arguments: bare or in double quotes; \- is a hyphen.
    std::vector<std::string> args;
    for (size_t i = line.find(' '); i != std::string::npos && i < line.size();) {
      while (i < line.size() && line[i] == ' ') ++i;
      if (i >= line.size()) break;
      size_t end = line[i] == '"' ? line.find('"', i + 1) + 1 : line.find(' ', i);
      if (end == 0 || end == std::string::npos) end = line.size();
      std::string arg = line.substr(i, end - i);
      if (arg.size() >= 2 && arg.front() == '"') arg = arg.substr(1, arg.size() - 2);
      for (size_t at; (at = arg.find("\\-")) != std::string::npos;) arg.erase(at, 1);
      args.push_back(arg);
      i = end;
    }
    if (args.empty()) continue;
    std::vector<std::string>& aliases = words[args[0]];
    for (size_t i = 1; i + 1 < args.size(); i += 2) {
      if (args[i] == ", ") aliases.push_back(args[i + 1]);
    }
  }
  return words;
}

// The table of command words is what the manual page lists: every word, each
// under its own entry, with the same aliases.
TEST(CommandTableTest, TheManualPageListsTheTablesWords) {
  const std::string page =
      testing::ReadFile(std::filesystem::path(QUENDRIL_SOURCE_DIR) / "packaging/quendril-agent.8");
  std::map<std::string, std::vector<std::string>> table;
  for (const Command& c : Commands()) {
    std::vector<std::string>& aliases = table[std::string(c.word)];
    for (std::string_view a : c.aliases) aliases.emplace_back(a);
  }
  EXPECT_EQ(ManualCommands(page), table);
}

// Help is made from the table; this is the text operators and scripts have read.
TEST(CommandTableTest, HelpListsEveryWordAsBefore) {
  EXPECT_EQ(HelpText(),
            "Usage: quendril-agent [COMMAND]\n"
            "\n"
            "Without a command the agent runs in the foreground until SIGTERM or SIGINT.\n"
            "\n"
            "Commands:\n"
            "  install        register the agent as a service with this host's init system\n"
            "  uninstall      unregister the service and delete its definition\n"
            "  start          start the registered service\n"
            "  stop           stop the registered service\n"
            "  check          test the configuration and the server; exit 1 on any problem\n"
            "  check --verbose  the same, naming where each setting came from\n"
            "  precheck       the service's start-up check: exit 1, saying why at error\n"
            "                 priority, when .env does not load, API_URL or API_TOKEN is\n"
            "                 unset or certificates.yaml does not load\n"
            "  probe          what check runs in the service's sandbox: each target's test on\n"
            "                 its files now, its programs, folders and password file, looked\n"
            "                 at here, a line per finding; changes nothing\n"
            "  probe ENTRY TARGET  the same for one target, by its places\n"
            "  status         show the stored certificates, their keys, their targets and\n"
            "                 each target's last installation; exit 1 on any problem\n"
            "  status --json  the same as JSON\n"
            "  status --prometheus  the same as metrics for a textfile collector\n"
            "  status --warn-days N  flag certificates expiring within N days (default 14)\n"
            "  status --nagios  one line for a monitoring plugin; exit 0 OK, 1 WARNING,\n"
            "                 2 CRITICAL, 3 UNKNOWN\n"
            "  status --crit-days N  with --nagios: CRITICAL within N days (default 3)\n"
            "  restore ID     put certificate ID's backup set back and install it into its\n"
            "                 targets; exit 1 when a target fails\n"
            "  deploy ID      install certificate ID's stored set into its targets again, as a\n"
            "                 task would; exit 1 when a target fails\n"
            "  deploy ID --dry-run  check that certificate's targets and stored set; change nothing\n"
            "  remove-metrics  remove the metrics file that the service's METRICS_FILE names,\n"
            "                 when it is the agent's own (the package's removal runs it)\n"
            "  version        print the version (also --version)\n"
            "  help           print this help (also --help, -h)\n"
            "  help COMMAND   the usage of one command (also COMMAND --help)\n");
}

// Every word, a service word too, takes --help (or -h, after any option) and
// prints its usage rather than act: no service is asked, nothing is read.
TEST(CommandTableTest, EveryWordTellsItsUsage) {
  for (const Command& c : Commands()) {
    const std::string word(c.word);
    SCOPED_TRACE(word);
    for (const std::vector<std::string>& args : {std::vector<std::string>{word, "--help"},
                                                 {word, "-h"},
                                                 {word, "--no-such-option", "--help"},
                                                 {"help", word}}) {
      Host host;
      const Ran ran = RunWords(args, host.Make());
      EXPECT_EQ(ran.status, 0) << ran.err;
      EXPECT_EQ(ran.out, UsageText(c));
      EXPECT_EQ(ran.err, "");
      EXPECT_TRUE(host.recorder.calls.empty());
    }
    EXPECT_TRUE(UsageText(c).starts_with("Usage: quendril-agent " + word)) << UsageText(c);
  }
  EXPECT_EQ(UsageText(*FindCommand("check")),
            "Usage: quendril-agent check\n"
            "       quendril-agent check --verbose\n"
            "\n"
            "  check          test the configuration and the server; exit 1 on any problem\n"
            "  check --verbose  the same, naming where each setting came from\n"
            "\n"
            "See quendril-agent(8).\n");
  Host host;
  const Ran unknown = RunWords({"help", "bogus"}, host.Make());
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, kUnsupported + "bogus\n");
}

// What the shipped bash completion offers, asked of bash itself.
std::vector<std::string> Offered(const std::vector<std::string>& words) {
  std::string line = "COMP_WORDS=(";
  for (const std::string& w : words) line += "'" + w + "' ";
  line += "); COMP_CWORD=" + std::to_string(words.size() - 1) +
          "; _quendril_agent; printf '%s\\n' \"${COMPREPLY[@]}\"";
  const std::string script = std::string(QUENDRIL_SOURCE_DIR) + "/packaging/bash-completion";
  testing::ProgramResult ran = testing::RunProgram({"bash", "-c", "source \"$0\" && " + line, script});
  EXPECT_EQ(ran.status, 0) << ran.output;
  std::vector<std::string> out;
  for (const std::string& l : testing::SplitLines(ran.output)) {
    if (!l.empty()) out.push_back(l);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The completion offers the table's words and aliases, and for each word the
// options its help lists (and --help): a new word or option in the table
// fails here until the completion knows it.
TEST(CompletionTest, OffersTheTablesWordsAndEachWordsOptions) {
  std::vector<std::string> words;
  for (const Command& c : Commands()) {
    words.emplace_back(c.word);
    for (std::string_view a : c.aliases) words.emplace_back(a);
  }
  std::sort(words.begin(), words.end());
  EXPECT_EQ(Offered({"quendril-agent", ""}), words);
  EXPECT_EQ(Offered({"quendril-agent", "st"}), (std::vector<std::string>{"start", "status", "stop"}));
  for (const Command& c : Commands()) {
    const std::string word(c.word);
    SCOPED_TRACE(word);
    std::set<std::string> listed = {"--help"};
    for (const Usage& u : c.help) {
      std::string synopsis(u.synopsis);
      std::replace(synopsis.begin(), synopsis.end(), ' ', '\n');
      for (const std::string& token : testing::SplitLines(synopsis)) {
        if (token.starts_with("--")) listed.insert(token);
      }
    }
    if (word == "help") {
      // help takes a word
      std::vector<std::string> plain;
      for (const std::string& w : words) {
        if (!w.starts_with("-")) plain.push_back(w);
      }
      EXPECT_EQ(Offered({"quendril-agent", "help", ""}), plain);
      continue;
    }
    const std::vector<std::string> offered = Offered({"quendril-agent", word, "--"});
    EXPECT_EQ(std::set<std::string>(offered.begin(), offered.end()), listed);
  }
  EXPECT_EQ(Offered({"quendril-agent", "status", "--warn-days", ""}), std::vector<std::string>{})
      << "a number of days follows";
}

}  // namespace
}  // namespace quendril::daemon

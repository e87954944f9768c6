/*
 * Maps the first command-line word to a row of one table and either answers it here or leaves it
 * to the caller. RunOperatorCommand looks the word up, answers a request for usage itself, and
 * otherwise calls the row's run function, whose result is the exit status. It gives nullopt when
 * there is no word, when the word is unknown, or when the row holds only a service operation. The
 * help texts are built from the same table, so a new row is dispatched and documented at once.
 */
#include "app/daemon/commands.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "app/check/check.hpp"
#include "app/check/probe.hpp"
#include "app/check/unit.hpp"
#include "app/daemon/daemon.hpp"
#include "app/paths/paths.hpp"
#include "app/restore/restore.hpp"
#include "app/status/status.hpp"
#include "app/utils/print/print.hpp"
#include "app/utils/self/self.hpp"

namespace quendril::daemon {
namespace {

// check and status look at config/ and data/ where the service would.
bool useBaseDirectory() {
  auto exe = ExecutablePath(DeletedMark::Strip);
  if (!exe) {
    PrintError(exe.error().Message() + "\n");
    return false;
  }
  // The executable's own folder becomes the base, not the working directory, so the answer does
  // not depend on where the command is typed. Callers stop on false before doing any work.
  paths::Init(paths::Dir(*exe));
  return true;
}

// A count of days for --warn-days: decimal digits only, up to ten years.
std::optional<int64_t> wholeDays(const std::string& text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character it cannot use: "14d" gives 14 with end short of the
  // text and is refused, as is "+5", where nothing is read. "-1" is read whole and falls to n < 0;
  // a number too large for int64_t sets ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0 || n > 3660) {
    return std::nullopt;
  }
  return n;
}

// The option of a count of days that the argument is ("--warn-days" or
// "--crit-days", alone or with "=N"), or "".
std::string_view daysFlag(std::string_view arg) {
  for (std::string_view flag : {"--warn-days", "--crit-days"}) {
    // The size test guards the index after it. "--warn-days=7" has its "=" at position 11 and
    // matches; "--warn-days7" does not, and runStatus then refuses it as unsupported.
    if (arg == flag || (arg.starts_with(flag) && arg.size() > flag.size() && arg[flag.size()] == '=')) {
      return flag;
    }
  }
  return {};
}

}  // namespace

std::string VersionLine() { return std::string("quendril-agent ") + QUENDRIL_VERSION + "\n"; }

namespace {

int runVersion(const std::vector<std::string>&) {
  Print(VersionLine());
  return 0;
}

int runHelp(const std::vector<std::string>& args) {
  if (args.size() > 1) {
    // An alias is looked up like a command word, so "help --version" shows the usage of version.
    const Command* c = FindCommand(args[1]);
    if (c == nullptr) {
      PrintError(std::string(kWarningSign) + " Unsupported command: " + Escaped(args[1]) + "\n");
      return 2;
    }
    Print(UsageText(*c));
    return 0;
  }
  Print(HelpText());
  return 0;
}

// Whether the words after a command's own ask for its usage.
bool asksForUsage(const std::vector<std::string>& args) {
  // The command's own word is skipped, so a bare "--help" reaches runHelp and prints the whole
  // help, while "help --help" prints the usage of help. The list must not be empty, which
  // RunOperatorCommand checks first.
  return std::any_of(args.begin() + 1, args.end(),
                     [](const std::string& a) { return a == "--help" || a == "-h"; });
}

int runCheck(const std::vector<std::string>& args) {
  bool verbose = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--verbose") {
      PrintError(std::string(kWarningSign) + " Unsupported option: " + Escaped(args[i]) + "\n");
      // 2 stands for misuse or a missing base directory, which leaves 1 for the problems the check
      // itself finds.
      return 2;
    }
    verbose = true;
  }
  if (!useBaseDirectory()) return 2;
  return check::Run(verbose);
}

int runStartCheck(const std::vector<std::string>& args) {
  if (args.size() > 1) {
    PrintError(std::string(kWarningSign) + " Unsupported option: " + Escaped(args[1]) + "\n");
    return 2;
  }
  if (!useBaseDirectory()) return 2;
  return check::StartCheck();
}

int runProbe(const std::vector<std::string>& args) {
  if (!useBaseDirectory()) return 2;
  // Drops the command word and passes the rest on without counting it here, since both "probe" and
  // "probe ENTRY TARGET" are valid.
  return check::RunProbe({args.begin() + 1, args.end()});
}

int runStatus(const std::vector<std::string>& args) {
  status::Options options;
  // A monitoring system reads standard output and takes 2 for CRITICAL: a
  // plugin's usage error is said there, as UNKNOWN.
  const bool plugin = std::find(args.begin() + 1, args.end(), "--nagios") != args.end();
  // plugin comes from a scan ahead of the parse, so in "status --bogus --nagios" the bad word,
  // though met first, is still answered on standard output with 3.
  const auto refuse = [plugin](const std::string& why) {
    if (plugin) {
      Print("QUENDRIL UNKNOWN - " + why + "\n");
      return 3;
    }
    PrintError(std::string(kWarningSign) + " " + why + "\n");
    return 2;
  };
  bool critGiven = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--json") {
      options.format = status::Options::Format::Json;
    } else if (args[i] == "--prometheus") {
      options.format = status::Options::Format::Prometheus;
    } else if (args[i] == "--nagios") {
      options.format = status::Options::Format::Nagios;
    } else if (const std::string_view flag = daysFlag(args[i]); !flag.empty()) {
      // "--warn-days 7" takes the next word and moves i past it, so that 7 is not parsed again as
      // an option; "--warn-days=7" takes what follows position 11. With no next word the value is
      // empty, which wholeDays refuses.
      std::string n =
          args[i] == flag ? (i + 1 < args.size() ? args[++i] : "") : args[i].substr(flag.size() + 1);
      auto days = wholeDays(n);
      if (!days) return refuse(std::string(flag) + " needs a whole number of days: " + Escaped(n));
      if (flag == "--crit-days") {
        options.critDays = *days;
        critGiven = true;
      } else {
        options.warnDays = *days;
      }
    } else {
      return refuse("Unsupported option: " + Escaped(args[i]));
    }
  }
  // Tested after the loop because --nagios may follow --crit-days. critGiven records that the
  // option was written at all, even with a number equal to the default.
  if (critGiven && !plugin) return refuse("--crit-days goes with --nagios");
  // useBaseDirectory has already written the reason on standard error, so only a plugin, read from
  // standard output, needs another line.
  if (!useBaseDirectory()) return plugin ? refuse("the base directory cannot be found") : 2;
  return status::Run(options);
}

int runDeploy(const std::vector<std::string>& args) {
  std::vector<std::string> ids;
  bool dryRun = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--dry-run") {
      dryRun = true;
    } else if (args[i].starts_with("--")) {
      PrintError(std::string(kWarningSign) + " Unsupported option: " + Escaped(args[i]) + "\n");
      return 2;
    } else {
      ids.push_back(args[i]);
    }
  }
  // Counted once all words are read, so "deploy 7 --dry-run" and "deploy --dry-run 7" mean the
  // same. The ID goes on as text; its form is not tested here.
  if (ids.size() != 1) {
    PrintError(std::string(kWarningSign) + " deploy takes one certificate ID\n");
    return 2;
  }
  if (!useBaseDirectory()) return 2;
  return restore::Deploy(ids[0], dryRun);
}

int runRestore(const std::vector<std::string>& args) {
  // The count includes the command word: 2 means exactly one ID.
  if (args.size() != 2) {
    PrintError(std::string(kWarningSign) + " restore takes one certificate ID\n");
    return 2;
  }
  if (!useBaseDirectory()) return 2;
  return restore::Run(args[1]);
}

int runRemoveMetrics(const std::vector<std::string>& args) {
  if (args.size() > 1) {
    PrintError("\xE2\x9A\xA0\xEF\xB8\x8F Unsupported option: " + Escaped(args[1]) + "\n");
    return 2;
  }
  // Works from the installed unit, so no base directory is set. The status is 0 whether or not a
  // file was removed.
  ForgetMetricsFile(check::InstalledUnit());
  return 0;
}

// The command words in the order help lists them. A service word's work is
// its operation of the service; an operator's word runs on its own.
const std::vector<Command> kCommands = {
    {"install",
     {},
     {{"install", {"register the agent as a service with this host's init system"}}},
     nullptr,
     &service::Service::Install},
    {"uninstall",
     {},
     {{"uninstall", {"unregister the service and delete its definition"}}},
     nullptr,
     &service::Service::Uninstall},
    {"start", {}, {{"start", {"start the registered service"}}}, nullptr, &service::Service::Start},
    {"stop", {}, {{"stop", {"stop the registered service"}}}, nullptr, &service::Service::Stop},
    {"check",
     {},
     {{"check", {"test the configuration and the server; exit 1 on any problem"}},
      {"check --verbose", {"the same, naming where each setting came from"}}},
     runCheck},
    {"precheck",
     {},
     {{"precheck",
       {"the service's start-up check: exit 1, saying why at error",
        "priority, when .env does not load, API_URL or API_TOKEN is",
        "unset or certificates.yaml does not load"}}},
     runStartCheck},
    {"probe",
     {},
     {{"probe",
       {"what check runs in the service's sandbox: each target's test on",
        "its files now, its programs, folders and password file, looked",
        "at here, a line per finding; changes nothing"}},
      {"probe ENTRY TARGET", {"the same for one target, by its places"}}},
     runProbe},
    {"status",
     {},
     {{"status",
       {"show the stored certificates, their keys, their targets and",
        "each target's last installation; exit 1 on any problem"}},
      {"status --json", {"the same as JSON"}},
      {"status --prometheus", {"the same as metrics for a textfile collector"}},
      {"status --warn-days N", {"flag certificates expiring within N days (default 14)"}},
      {"status --nagios",
       {"one line for a monitoring plugin; exit 0 OK, 1 WARNING,", "2 CRITICAL, 3 UNKNOWN"}},
      {"status --crit-days N", {"with --nagios: CRITICAL within N days (default 3)"}}},
     runStatus},
    {"restore",
     {},
     {{"restore ID",
       {"put certificate ID's backup set back and install it into its",
        "targets; exit 1 when a target fails"}}},
     runRestore},
    {"deploy",
     {},
     {{"deploy ID",
       {"install certificate ID's stored set into its targets again, as a",
        "task would; exit 1 when a target fails"}},
      {"deploy ID --dry-run", {"check that certificate's targets and stored set; change nothing"}}},
     runDeploy},
    {"remove-metrics",
     {},
     {{"remove-metrics",
       {"remove the metrics file that the service's METRICS_FILE names,",
        "when it is the agent's own (the package's removal runs it)"}}},
     runRemoveMetrics},
    {"version", {"--version"}, {{"version", {"print the version (also --version)"}}}, runVersion},
    {"help",
     {"--help", "-h"},
     {{"help", {"print this help (also --help, -h)"}},
      {"help COMMAND", {"the usage of one command (also COMMAND --help)"}}},
     runHelp},
};

}  // namespace

// A view of the static table, which nothing resizes, so the span and the pointers FindCommand
// returns hold until the program ends. The table is filled during static initialisation, so
// another file's static initialisers must not rely on it.
std::span<const Command> Commands() { return kCommands; }

const Command* FindCommand(std::string_view word) {
  for (const Command& c : kCommands) {
    // The match is exact and the first row wins, so a word or alias repeated in a later row would
    // never be reached.
    if (c.word == word) return &c;
    for (std::string_view alias : c.aliases) {
      if (alias == word) return &c;
    }
  }
  return nullptr;
}

namespace {

// A command's lines of help: a usage fills the first 15 columns after the
// indent (or more, with two blanks after it); a description's further lines
// start under its first.
std::string helpLines(const Command& c) {
  constexpr size_t kColumn = 15;
  std::string text;
  for (const Usage& u : c.help) {
    std::string line = "  " + std::string(u.synopsis);
    // "status" has 6 characters and gets 9 blanks, so its description starts after 2 + 15 columns.
    // "check --verbose" has 15 and gets 2 blanks. Testing the size first also keeps the unsigned
    // subtraction from wrapping for a synopsis longer than 15.
    line += std::string(u.synopsis.size() + 2 > kColumn ? 2 : kColumn - u.synopsis.size(), ' ');
    for (size_t i = 0; i < u.description.size(); ++i) {
      // The synopsis is written with the first description line, so a usage without a description
      // would not appear in the help at all.
      text += (i == 0 ? line : std::string(2 + kColumn, ' ')) + std::string(u.description[i]) + "\n";
    }
  }
  return text;
}

}  // namespace

std::string HelpText() {
  std::string text =
      "Usage: quendril-agent [COMMAND]\n"
      "\n"
      "Without a command the agent runs in the foreground until SIGTERM or SIGINT.\n"
      "\n"
      "Commands:\n";
  for (const Command& c : kCommands) text += helpLines(c);
  return text;
}

std::string UsageText(const Command& c) {
  std::string text;
  for (const Usage& u : c.help) {
    // text is empty only for the first usage; later ones get seven blanks, the width of "Usage: ",
    // so the synopses line up.
    text += (text.empty() ? "Usage: " : "       ") + std::string("quendril-agent ") +
            std::string(u.synopsis) + "\n";
  }
  return text + "\n" + helpLines(c) +
         (c.serve != nullptr ? "\nA service command prints nothing when it succeeds; see quendril-agent(8).\n"
                             : "\nSee quendril-agent(8).\n");
}

std::optional<int> RunOperatorCommand(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  const Command* c = FindCommand(args[0]);
  if (c == nullptr) return std::nullopt;
  // Every word, the service's too, says how it is used rather than act.
  if (asksForUsage(args)) {
    Print(UsageText(*c));
    return 0;
  }
  // The install, uninstall, start and stop rows have no run function; their work is in serve,
  // which is left to the caller.
  if (c->run == nullptr) return std::nullopt;
  return c->run(args);
}

}  // namespace quendril::daemon

#include "app/daemon/commands.hpp"

#include <charconv>
#include <string_view>

#include "app/api/heartbeat/heartbeat.hpp"
#include "app/check/check.hpp"
#include "app/paths/paths.hpp"
#include "app/restore/restore.hpp"
#include "app/status/status.hpp"
#include "app/utils/print/print.hpp"
#include "app/utils/self/self.hpp"

namespace quendril::daemon {
namespace {

// The build's version and the one every heartbeat announces are one.
static_assert(std::string_view(QUENDRIL_VERSION) == std::string_view(api::heartbeat::kVersion));

// check and status look at config/ and data/ where the service would.
bool useBaseDirectory() {
  auto exe = ExecutablePath(DeletedMark::Strip);
  if (!exe) {
    PrintError(exe.error().Message() + "\n");
    return false;
  }
  paths::Init(paths::Dir(*exe));
  return true;
}

// A count of days for --warn-days: decimal digits only, up to ten years.
std::optional<int64_t> wholeDays(const std::string& text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0 || n > 3660) {
    return std::nullopt;
  }
  return n;
}

}  // namespace

std::string VersionLine() { return std::string("quendril-agent ") + QUENDRIL_VERSION + "\n"; }

std::string HelpText() {
  return "Usage: quendril-agent [COMMAND]\n"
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
         "  status         show the stored certificates, their keys, their targets and\n"
         "                 each target's last installation; exit 1 on any problem\n"
         "  status --json  the same as JSON\n"
         "  status --prometheus  the same as metrics for a textfile collector\n"
         "  status --warn-days N  flag certificates expiring within N days (default 14)\n"
         "  restore ID     put certificate ID's backup set back and install it into its\n"
         "                 targets; exit 1 when a target fails\n"
         "  version        print the version (also --version)\n"
         "  help           print this help (also --help, -h)\n";
}

std::optional<int> RunOperatorCommand(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  const std::string& word = args[0];
  if (word == "version" || word == "--version") {
    Print(VersionLine());
    return 0;
  }
  if (word == "help" || word == "--help" || word == "-h") {
    Print(HelpText());
    return 0;
  }
  if (word == "check") {
    bool verbose = false;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] != "--verbose") {
        PrintError("\xE2\x9A\xA0\xEF\xB8\x8F Unsupported option: " + Escaped(args[i]) + "\n");
        return 2;
      }
      verbose = true;
    }
    if (!useBaseDirectory()) return 2;
    return check::Run(verbose);
  }
  if (word == "status") {
    status::Options options;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--json") {
        options.format = status::Options::Format::Json;
      } else if (args[i] == "--prometheus") {
        options.format = status::Options::Format::Prometheus;
      } else if (args[i] == "--warn-days" || args[i].starts_with("--warn-days=")) {
        std::string n = args[i] == "--warn-days" ? (i + 1 < args.size() ? args[++i] : "")
                                                 : args[i].substr(std::string_view("--warn-days=").size());
        auto days = wholeDays(n);
        if (!days) {
          PrintError("\xE2\x9A\xA0\xEF\xB8\x8F --warn-days needs a whole number of days: " + Escaped(n) + "\n");
          return 2;
        }
        options.warnDays = *days;
      } else {
        PrintError("\xE2\x9A\xA0\xEF\xB8\x8F Unsupported option: " + Escaped(args[i]) + "\n");
        return 2;
      }
    }
    if (!useBaseDirectory()) return 2;
    return status::Run(options);
  }
  if (word == "restore") {
    if (args.size() != 2) {
      PrintError("\xE2\x9A\xA0\xEF\xB8\x8F restore takes one certificate ID\n");
      return 2;
    }
    if (!useBaseDirectory()) return 2;
    return restore::Run(args[1]);
  }
  return std::nullopt;
}

}  // namespace quendril::daemon

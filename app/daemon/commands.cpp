#include "app/daemon/commands.hpp"

#include <string_view>

#include "app/api/heartbeat/heartbeat.hpp"
#include "app/check/check.hpp"
#include "app/paths/paths.hpp"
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
         "  status         show the stored certificates, their keys and their targets\n"
         "  status --json  the same as JSON\n"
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
    if (!useBaseDirectory()) return 2;
    return check::Run();
  }
  if (word == "status") {
    bool json = false;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] != "--json") {
        PrintError("\xE2\x9A\xA0\xEF\xB8\x8F Unsupported option: " + Escaped(args[i]) + "\n");
        return 2;
      }
      json = true;
    }
    if (!useBaseDirectory()) return 2;
    return status::Run(json);
  }
  return std::nullopt;
}

}  // namespace quendril::daemon

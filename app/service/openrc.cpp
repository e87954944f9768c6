#include <fmt/format.h>

#include <string>

#include "app/service/base.hpp"
#include "app/service/inits.hpp"

namespace quendril::service {
namespace {

// An init script run under supervise-daemon, which restarts the agent 120
// seconds after it ended on its own, as the systemd unit does; its reload is
// SIGHUP, which the supervisor hands on. The logs are
// made before the supervisor opens them, so their mode is ours, not its own.
class openrc final : public basicService {
 public:
  using basicService::basicService;

  Result<void> Install() override {
    if (auto r = checkExecutable(); !r) return r;
    std::string script = fmt::format(
        "#!/sbin/openrc-run\n"
        "\n"
        "name={displayName}\n"
        "description={description}\n"
        "command={cmd}\n"
        "supervisor=supervise-daemon\n"
        "respawn_delay=120\n"
        "respawn_max=0\n"
        "output_log=/var/log/{name}.log\n"
        "error_log=/var/log/{name}.err\n"
        "\n"
        "extra_started_commands=reload\n"
        "\n"
        "start_pre() {{\n"
        "{logs}"
        "}}\n"
        "\n"
        "reload() {{\n"
        "\tebegin \"Reloading $RC_SVCNAME\"\n"
        "\tsupervise-daemon \"$RC_SVCNAME\" --signal HUP\n"
        "\teend $?\n"
        "}}\n",
        fmt::arg("logs", PrivateLogs("\"$output_log\"", "\"$error_log\"", "\t")),
        fmt::arg("displayName", ShellQuote(config_.DisplayName)),
        fmt::arg("description", ShellQuote(config_.Description)),
        fmt::arg("cmd", ShellQuote(system_.executable)), fmt::arg("name", config_.Name));
    if (auto r = writeDefinition(scriptPath(), script, 0755); !r) return r;
    if (auto r = run("rc-update", {"add", config_.Name, "default"}); !r)
      return abandonInstall(scriptPath(), r);
    return {};
  }

  Result<void> Uninstall() override {
    if (auto r = run("rc-update", {"del", config_.Name, "default"}); !r) return r;
    return removeDefinition(scriptPath());
  }

  Result<void> Start() override { return run("rc-service", {config_.Name, "start"}); }
  Result<void> Stop() override { return run("rc-service", {config_.Name, "stop"}); }

 private:
  std::string scriptPath() const { return hostPath("/etc/init.d/" + config_.Name); }
};

}  // namespace

std::unique_ptr<Service> NewOpenRC(Interface& program, const Config& config, const System& system) {
  return std::make_unique<openrc>(program, config, system);
}

}  // namespace quendril::service

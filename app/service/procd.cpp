#include <fmt/format.h>

#include <string>

#include "app/service/base.hpp"
#include "app/service/inits.hpp"

namespace quendril::service {
namespace {

// An rc.common script for procd: respawned 120 seconds after it ended, with no
// limit on the retries, and its output sent to the system log as is usual
// there; its reload is SIGHUP to the instance.
class procd final : public basicService {
 public:
  using basicService::basicService;

  Result<void> Install() override {
    if (auto r = checkExecutable(); !r) return r;
    std::string script = fmt::format(
        "#!/bin/sh /etc/rc.common\n"
        "# {displayName}: {description}\n"
        "\n"
        "USE_PROCD=1\n"
        "START=95\n"
        "STOP=01\n"
        "\n"
        "start_service() {{\n"
        "\tprocd_open_instance\n"
        "\tprocd_set_param command {cmd}\n"
        "\tprocd_set_param respawn 3600 120 0\n"
        "\tprocd_set_param stdout 1\n"
        "\tprocd_set_param stderr 1\n"
        "\tprocd_close_instance\n"
        "}}\n"
        "\n"
        "reload_service() {{\n"
        "\tprocd_send_signal {name} '*' HUP\n"
        "}}\n",
        fmt::arg("displayName", config_.DisplayName), fmt::arg("description", config_.Description),
        fmt::arg("cmd", ShellQuote(system_.executable)), fmt::arg("name", config_.Name));
    if (auto r = writeDefinition(scriptPath(), script, 0755); !r) return r;
    if (auto r = run(scriptPath(), {"enable"}); !r) return abandonInstall(scriptPath(), r);
    return {};
  }

  Result<void> Uninstall() override {
    // A failed disable returns before the file is removed, so the script is still there for
    // another try.
    if (auto r = run(scriptPath(), {"disable"}); !r) return r;
    return removeDefinition(scriptPath());
  }

  Result<void> Start() override { return run(scriptPath(), {"start"}); }
  Result<void> Stop() override { return run(scriptPath(), {"stop"}); }

 private:
  std::string scriptPath() const { return hostPath("/etc/init.d/" + config_.Name); }
};

}  // namespace

std::unique_ptr<Service> NewProcd(Interface& program, const Config& config, const System& system) {
  return std::make_unique<procd>(program, config, system);
}

}  // namespace quendril::service

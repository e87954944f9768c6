#include <fmt/format.h>

#include <string>

#include "app/service/base.hpp"
#include "app/service/inits.hpp"

namespace quendril::service {
namespace {

// A job file's quoted string takes backslash escapes.
std::string jobQuote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A job in /etc/init, respawned the way the systemd unit is restarted (at most
// ten times in five seconds); the script block lets the shell send the output
// to the same log files as the script-based init systems, and its exec keeps
// the agent the job's main process, which "initctl reload" sends SIGHUP.
class upstart final : public basicService {
 public:
  using basicService::basicService;

  Result<void> Install() override {
    if (auto r = checkExecutable(); !r) return r;
    std::string job = fmt::format(
        "# {displayName}\n"
        "description {description}\n"
        "\n"
        "start on filesystem or runlevel [2345]\n"
        "stop on runlevel [!2345]\n"
        "\n"
        "respawn\n"
        "respawn limit 10 5\n"
        "\n"
        "script\n"
        "{logs}"
        "\texec {cmd} >>/var/log/{name}.log 2>>/var/log/{name}.err\n"
        "end script\n",
        fmt::arg("logs",
                 PrivateLogs("/var/log/" + config_.Name + ".log", "/var/log/" + config_.Name + ".err", "\t")),
        fmt::arg("displayName", config_.DisplayName), fmt::arg("description", jobQuote(config_.Description)),
        fmt::arg("cmd", ShellQuote(system_.executable)), fmt::arg("name", config_.Name));
    if (auto r = writeDefinition(jobPath(), job, 0644); !r) return r;
    if (auto r = run("initctl", {"reload-configuration"}); !r) return abandonInstall(jobPath(), r);
    return {};
  }

  Result<void> Uninstall() override {
    if (auto r = removeDefinition(jobPath()); !r) return r;
    return run("initctl", {"reload-configuration"});
  }

  Result<void> Start() override { return run("initctl", {"start", config_.Name}); }
  Result<void> Stop() override { return run("initctl", {"stop", config_.Name}); }

 private:
  std::string jobPath() const { return hostPath("/etc/init/" + config_.Name + ".conf"); }
};

}  // namespace

std::unique_ptr<Service> NewUpstart(Interface& program, const Config& config, const System& system) {
  return std::make_unique<upstart>(program, config, system);
}

}  // namespace quendril::service

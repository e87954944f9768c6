#include <fmt/format.h>

#include <string>

#include "app/service/base.hpp"
#include "app/service/inits.hpp"

namespace quendril::service {
namespace {

// A bare rcS init runs every /etc/init.d/S??* script with "start" at boot, in
// the order of their names; there is nothing to register and nothing that
// restarts the agent.
class rcs final : public basicService {
 public:
  using basicService::basicService;

  Result<void> Install() override {
    if (auto r = checkExecutable(); !r) return r;
    std::string script = fmt::format("#!/bin/sh\n# {}: {}\n\n{}", config_.DisplayName, config_.Description,
                                     DaemonScript(config_, system_.executable));
    return writeDefinition(scriptPath(), script, 0755);
  }

  Result<void> Uninstall() override { return removeDefinition(scriptPath()); }
  Result<void> Start() override { return run(scriptPath(), {"start"}); }
  Result<void> Stop() override { return run(scriptPath(), {"stop"}); }

 private:
  std::string scriptPath() const { return hostPath("/etc/init.d/S50" + config_.Name); }
};

}  // namespace

std::unique_ptr<Service> NewRcS(Interface& program, const Config& config, const System& system) {
  return std::make_unique<rcs>(program, config, system);
}

}  // namespace quendril::service

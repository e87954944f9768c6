#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/check/unit.hpp"
#include "app/service/service.hpp"
#include "app/utils/error/error.hpp"

namespace quendril::daemon {

// The service's settings, the same for every way the executable is started.
service::Config Settings();

// The service object: Start launches the agent's work in the background; Stop
// prints the stop line. It holds no state.
class Program : public service::Interface {
 public:
  Result<void> Start(service::Service& s) override;
  Result<void> Stop(service::Service& s) override;
  // Asks the task loop to read certificates.yaml again between tasks.
  void Reload(service::Service& s) override;

 private:
  static void Work();
};

// Makes the service for the program: service::New on this host; tests hand in
// one on a temporary root with a recording runner.
using MakeService = std::function<Result<std::unique_ptr<service::Service>>(service::Interface& program,
                                                                            const service::Config& config)>;

// Performs one service-control word: install, uninstall, start or stop.
Result<void> Handle(const std::string& command);
Result<void> Handle(const std::string& command, const MakeService& make);

// Removes the metrics file of the agent that the service runs, named as the
// service reads its settings: the environment files of `unit` when it runs
// this executable, then config/.env beside it (where they leave it unset).
// Only the agent's own file goes (manager::RemoveMetricsFile); nothing is
// printed. For `uninstall` and the package's removal, whose retired agent's
// file would otherwise raise the alert of an agent that stopped polling.
void ForgetMetricsFile(const std::optional<check::Unit>& unit);

// The command line's words (without the program's name; at least one): an
// operator's word, else a service-control word performed on the service that
// `make` gives. Gives the exit status; an error's text goes to standard error
// and gives 2.
int RunCommand(const std::vector<std::string>& args, const MakeService& make);
int RunCommand(const std::vector<std::string>& args);

}  // namespace quendril::daemon

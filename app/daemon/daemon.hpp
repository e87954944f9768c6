#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// The command line's words (without the program's name; at least one): an
// operator's word, else a service-control word performed on the service that
// `make` gives. Gives the exit status; an error's text goes to standard error
// and gives 2.
int RunCommand(const std::vector<std::string>& args, const MakeService& make);
int RunCommand(const std::vector<std::string>& args);

}  // namespace quendril::daemon

#pragma once

#include <string>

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

 private:
  static void run();
};

// Performs one service-control word: install, uninstall, start or stop.
Result<void> Handle(const std::string& command);

}  // namespace quendril::daemon

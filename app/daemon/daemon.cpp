#include "app/daemon/daemon.hpp"

#include <thread>

#include "app/bootstrap/bootstrap.hpp"
#include "app/manager/manager.hpp"
#include "app/utils/print/print.hpp"

namespace quendril::daemon {

service::Config Settings() {
  return service::Config{
      .Name = "quendril-agent",
      .DisplayName = "Quendril Agent",
      .Description = "Certificate management agent",
  };
}

Result<void> Program::Start(service::Service&) {
  std::thread(&Program::run).detach();
  return {};
}

Result<void> Program::Stop(service::Service&) {
  Print("\xF0\x9F\x9B\x91 Quendril Agent stopped\n");
  return {};
}

void Program::run() {
  bootstrap::Init();
  Print("\xF0\x9F\x9A\x80 Quendril Agent started\n");
  manager::Run();
}

Result<void> Handle(const std::string& command) {
  Program program;
  auto svc = service::New(program, Settings());
  if (!svc) return Fail(svc.error());
  service::Service& s = **svc;
  if (command == "stop") return s.Stop();
  if (command == "start") return s.Start();
  if (command == "install") return s.Install();
  if (command == "uninstall") return s.Uninstall();
  return Fail(Error("\xE2\x9A\xA0\xEF\xB8\x8F Unsupported command: " + command));
}

}  // namespace quendril::daemon

#include "app/daemon/daemon.hpp"

#include <thread>

#include "app/bootstrap/bootstrap.hpp"
#include "app/daemon/commands.hpp"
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
  std::thread(&Program::Work).detach();
  return {};
}

Result<void> Program::Stop(service::Service&) {
  manager::Stop();
  Print("\xF0\x9F\x9B\x91 Quendril Agent stopped\n");
  return {};
}

void Program::Work() {
  bootstrap::Init();
  Print("\xF0\x9F\x9A\x80 Quendril Agent started\n");
  manager::Run();
}

namespace {

Result<std::unique_ptr<service::Service>> onThisHost(service::Interface& program,
                                                     const service::Config& config) {
  return service::New(program, config);
}

}  // namespace

Result<void> Handle(const std::string& command) { return Handle(command, onThisHost); }

Result<void> Handle(const std::string& command, const MakeService& make) {
  Program program;
  auto svc = make(program, Settings());
  if (!svc) return Fail(svc.error());
  const Command* c = FindCommand(command);
  if (c == nullptr || c->serve == nullptr) {
    return Fail(Error("\xE2\x9A\xA0\xEF\xB8\x8F Unsupported command: " + command));
  }
  return ((**svc).*(c->serve))();
}

int RunCommand(const std::vector<std::string>& args, const MakeService& make) {
  if (auto status = RunOperatorCommand(args)) return *status;
  if (auto r = Handle(args.at(0), make); !r) {
    PrintError(r.error().Message() + "\n");
    return 2;
  }
  return 0;
}

int RunCommand(const std::vector<std::string>& args) { return RunCommand(args, onThisHost); }

}  // namespace quendril::daemon

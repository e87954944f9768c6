/*
 * Turns a command line into an exit status. An operator's word runs by itself; a service word
 * becomes a call on a service object built around a Program, which the service calls back.
 * Program's work runs on its own thread, and Stop and Reload reach it through the manager, not
 * through Program. Uninstall has a step on either side: the unit is read first, and the metrics
 * file goes after success.
 */
#include "app/daemon/daemon.hpp"

#include <cstdlib>
#include <map>
#include <thread>

#include "app/bootstrap/bootstrap.hpp"
#include "app/config/env.hpp"
#include "app/daemon/commands.hpp"
#include "app/manager/manager.hpp"
#include "app/manager/metrics.hpp"
#include "app/paths/paths.hpp"
#include "app/utils/file/file.hpp"
#include "app/utils/print/print.hpp"
#include "app/utils/self/self.hpp"

namespace quendril::daemon {

service::Config Settings() {
  return service::Config{
      .Name = "quendril-agent",
      .DisplayName = "Quendril Agent",
      .Description = "Certificate management agent",
  };
}

Result<void> Program::Start(service::Service&) {
  // Work is static, so the detached thread needs nothing of the Program, and Start returns without
  // waiting for the settings to load.
  std::thread(&Program::Work).detach();
  return {};
}

Result<void> Program::Stop(service::Service&) {
  manager::Stop();
  Print("\xF0\x9F\x9B\x91 Quendril Agent stopped\n");
  return {};
}

void Program::Reload(service::Service&) { manager::RequestReload(); }

void Program::Work() {
  const config::Settings settings = bootstrap::Init();
  Print("\xF0\x9F\x9A\x80 Quendril Agent started\n");
  manager::Run(settings, bootstrap::ReloadTargets);
}

namespace {

Result<std::unique_ptr<service::Service>> onThisHost(service::Interface& program,
                                                     const service::Config& config) {
  return service::New(program, config);
}

}  // namespace

Result<void> Handle(const std::string& command) { return Handle(command, onThisHost); }

Result<void> Handle(const std::string& command, const MakeService& make) {
  // Declared before the service, so it is destroyed after it: the service is made with a reference
  // to this object.
  Program program;
  auto svc = make(program, Settings());
  if (!svc) return Fail(svc.error());
  const Command* c = FindCommand(command);
  // An operator's word is in the table too but has no service operation, so it is refused here
  // just like an unknown word.
  if (c == nullptr || c->serve == nullptr) {
    return Fail(Error(std::string(kWarningSign) + " Unsupported command: " + command));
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

void ForgetMetricsFile(const std::optional<check::Unit>& unit) {
  auto exe = ExecutablePath(DeletedMark::Strip);
  if (!exe) return;
  paths::Init(paths::Dir(*exe));
  // The service has its unit's settings whatever this process was given.
  std::map<std::string, std::string> inUnit;
  if (unit && check::RunsThisAgent(*unit)) {
    for (const auto& [name, setting] : check::UnitEnvironment(*unit, [](bool, const std::string&) {})) {
      // A later setting of the same name replaces an earlier one. An unusable value is left out,
      // so the lookup below falls through to this process's environment.
      if (PathUsable(setting.value)) inUnit[name] = setting.value;
    }
  }
  const config::Environment shell = config::ProcessEnvironment();
  // Holds inUnit by reference and returns pointers into its strings, so the map must outlive every
  // use of this function and stay unchanged meanwhile.
  const config::Environment environment = [&inUnit, shell](const char* name) -> const char* {
    if (auto it = inUnit.find(name); it != inUnit.end()) return it->second.c_str();
    return shell(name);
  };
  // A file that does not load names nothing; the environment still may.
  auto settings = config::ReadSettings(paths::Env(), environment);
  const config::Settings read = settings ? *settings : config::Read(environment);
  // Quietly: a successful service command prints nothing.
  manager::RemoveMetricsFile(read.reporting.metricsFile);
}

int RunCommand(const std::vector<std::string>& args) {
  // Read before uninstall takes the unit away.
  const bool uninstall = args.at(0) == "uninstall";
  const std::optional<check::Unit> unit = uninstall ? check::InstalledUnit() : std::nullopt;
  const int status = RunCommand(args, onThisHost);
  // After a failed uninstall the agent may still be in service, so its metrics file stays.
  if (status == 0 && uninstall) ForgetMetricsFile(unit);
  return status;
}

}  // namespace quendril::daemon

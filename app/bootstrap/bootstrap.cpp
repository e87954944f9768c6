#include "app/bootstrap/bootstrap.hpp"

#include "app/config/certificates.hpp"
#include "app/config/env.hpp"
#include "app/config/settings.hpp"
#include "app/httpclient/client.hpp"
#include "app/paths/paths.hpp"
#include "app/store/lock.hpp"
#include "app/utils/print/print.hpp"
#include "app/utils/process/process.hpp"
#include "app/utils/self/self.hpp"

namespace quendril::bootstrap {
namespace {

// Held until the process ends; the kernel lets go of it then.
store::Lock agentLock;

}  // namespace

config::Settings Init() {
  // An executable replaced under the running agent (an upgrade) still has its
  // base directory where the file was.
  auto exe = ExecutablePath(DeletedMark::Strip);
  if (!exe) ExitNow(2, exe.error().Message() + "\n");
  // Before anything is read: a second agent ends at once, whatever its configuration.
  paths::Init(paths::Dir(*exe));
  auto lock = store::LockAgent();
  if (!lock) ExitNow(2, Escaped(lock.error().Message()) + "\n");
  agentLock = std::move(*lock);
  return InitFrom(*exe);
}

void ApplyLogLevel(const std::string& value) {
  const std::optional<Level> named = LevelNamed(value);
  SetLeastShown(named.value_or(Level::Info));
  if (value.empty() || named) return;
  PrintError(std::string(kWarningSign) + " LOG_LEVEL \"" + Escaped(value) + "\" is not " +
                 std::string(kLevelNames) + "; logging at info\n",
             Level::Warning);
}

void ApplySurroundings(const config::Surroundings& surroundings) {
  process::SetSearchPath(surroundings.path);
  SetJournalStream(surroundings.journalStream);
}

config::Settings InitFrom(const std::string& executable) {
  paths::Init(paths::Dir(executable));
  config::Load();
  config::Settings settings = config::Read(config::ProcessEnvironment());
  ApplySurroundings(settings.surroundings);
  ApplyLogLevel(settings.reporting.logLevel);
  if (auto r = config::InitCertificatesConfig(paths::CertConfigYaml()); !r)
    ExitNow(2, r.error().Message() + "\n");
  httpclient::SetDefault(httpclient::New(settings.server));
  return settings;
}

}  // namespace quendril::bootstrap

#include "app/bootstrap/bootstrap.hpp"

#include "app/check/check.hpp"
#include "app/config/certificates.hpp"
#include "app/config/env.hpp"
#include "app/config/settings.hpp"
#include "app/httpclient/client.hpp"
#include "app/paths/paths.hpp"
#include "app/store/lock.hpp"
#include "app/utils/file/file.hpp"
#include "app/utils/print/print.hpp"
#include "app/utils/process/process.hpp"
#include "app/utils/self/self.hpp"

namespace quendril::bootstrap {
namespace {

// Held until the process ends; the kernel lets go of it then.
store::Lock agentLock;

// certificates.yaml decoded, and what `check` finds wrong with it.
struct ReadTargets {
  config::CertificatesConfig targets;
  std::vector<check::Finding> findings;
};

// The decoding's own error (the file's path in it where it could not be
// read; "yaml: line N: …" where it does not decode).
Result<ReadTargets> readTargets() {
  const std::string file = paths::CertConfigYaml();
  auto text = ReadWholeFile(file);
  if (!text) return Fail(text.error());
  config::Outline outline;
  auto targets = config::ParseCertificatesConfig(*text, &outline);
  if (!targets) return Fail(targets.error());
  std::vector<check::Finding> findings = check::TargetFindings(check::OperatorPath(file), *targets, outline);
  return ReadTargets{std::move(*targets), std::move(findings)};
}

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
  auto read = readTargets();
  if (!read) ExitNow(2, read.error().Message() + "\n");
  config::SetCertificates(std::move(read->targets));
  for (const check::Finding& f : read->findings) Print(f.text + "\n", Level::Error);
  httpclient::SetDefault(httpclient::New(settings.server));
  return settings;
}

void ReloadTargets() {
  const std::string shown = check::OperatorPath(paths::CertConfigYaml());
  const std::string kept = "; not reloaded: the agent goes on with the installation targets it had\n";
  auto read = readTargets();
  if (!read) {
    // A file that cannot be read names itself; one that does not decode, its line.
    const std::string& why = read.error().Message();
    Print(Escaped(why.find(paths::CertConfigYaml()) != std::string::npos ? why : shown + ": " + why) + kept,
          Level::Error);
    return;
  }
  bool whole = true;
  for (const check::Finding& f : read->findings) {
    if (f.scope == check::Finding::Scope::Target) continue;
    Print(f.text + kept, Level::Error);
    whole = false;
  }
  if (!whole) return;
  size_t count = 0;
  for (const auto& c : read->targets.Certificates) count += c.Installations.size();
  Print(Escaped(shown) +
        " reloaded: " + Counted(static_cast<long long>(read->targets.Certificates.size()), "certificate") +
        ", " + Counted(static_cast<long long>(count), "target") + "\n");
  config::SetCertificates(std::move(read->targets));
  for (const check::Finding& f : read->findings) Print(f.text + "\n", Level::Error);
}

}  // namespace quendril::bootstrap

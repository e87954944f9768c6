#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/service/service.hpp"

namespace quendril::service {

// What every init system shares: the signal wait of Run, the definition file
// and the commands run on the host.
class basicService : public Service {
 public:
  basicService(Interface& program, Config config, System system);
  Result<void> Run() override;

 protected:
  // Where a host path lies under the system's root.
  std::string hostPath(std::string_view path) const;
  // Creates the definition file with exactly `mode`; an existing entry at the
  // path (even a dangling link) fails with "Init already exists: <path>".
  Result<void> writeDefinition(const std::string& path, const std::string& content, unsigned mode) const;
  Result<void> removeDefinition(const std::string& path) const;
  // Fails when the executable path holds a control character: written into a
  // definition, a line break would start a line (a directive) of its own.
  Result<void> checkExecutable() const;
  // Runs a command on the host; its failure is returned as the runner gave it,
  // after the command's output has gone to the system's `tell`.
  Result<void> run(const std::string& name, const std::vector<std::string>& args) const;
  // Ends an install that failed after writing its definition: the definition
  // goes again, or the retry would be refused as "Init already exists".
  // Gives `failure` unchanged.
  Result<void> abandonInstall(const std::string& path, Result<void> failure) const;

  Interface& program_;
  const Config config_;
  const System system_;
};

// Single-quotes a text for the shell so that it stays one word, as it is.
std::string ShellQuote(std::string_view text);

// The start/stop/reload/restart/status script, without a header, for the init
// systems that run plain scripts (reload: SIGHUP): the executable in the background with its output
// appended to /var/log/<name>.log and .err (readable by their owner only), its
// pid in /var/run/<name>.pid.
std::string DaemonScript(const Config& config, const std::string& executable);

// Shell lines that create the two log files, if missing, readable and writable
// by their owner only, and take those rights from others where they exist
// already; `indent` begins each line.
std::string PrivateLogs(const std::string& outLog, const std::string& errLog, const std::string& indent);

}  // namespace quendril::service

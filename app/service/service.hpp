#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/utils/error/error.hpp"
#include "app/utils/process/process.hpp"

// The system-service integration: runs the program as a service (start, wait
// for SIGTERM or SIGINT, stop) and installs, uninstalls, starts and stops it
// with the host's init system.
namespace quendril::service {

struct Config {
  std::string Name;         // identifier with the init system and name of its definition file
  std::string DisplayName;  // human-readable name, where the definition has one
  std::string Description;
};

class Service;

// The program's callbacks.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual Result<void> Start(Service& s) = 0;
  virtual Result<void> Stop(Service& s) = 0;
  // SIGHUP arrived (what the init system's reload sends): the program is to
  // read its configuration again. It must return at once; it ends nothing.
  virtual void Reload(Service&) {}
};

class Service {
 public:
  virtual ~Service() = default;
  // Calls Start (whose error is returned at once), waits for SIGTERM or SIGINT,
  // calls Stop and returns its result. Both signals stay blocked in the calling
  // thread afterwards, so a late one cannot kill the process while it ends.
  // A SIGHUP meanwhile calls the program's Reload and the wait goes on.
  virtual Result<void> Run() = 0;
  // Writes the service definition and registers it; fails with
  // "Init already exists: <path>" when a definition is already there.
  virtual Result<void> Install() = 0;
  virtual Result<void> Uninstall() = 0;
  virtual Result<void> Start() = 0;
  virtual Result<void> Stop() = 0;
};

// The init systems, in the order detection tries them.
enum class Init { Systemd, Upstart, OpenRC, RcS, Procd, SystemV };

// What the integration needs of the host; tests hand in a temporary root and a
// recording runner.
struct System {
  // Prefix of every file the integration reads or writes ("" on the real host).
  // Definitions themselves always name the host's real paths.
  std::string root;
  // Absolute path of the running executable, symbolic links resolved.
  std::string executable;
  // Runs a program (a name without "/" is looked up on PATH) and gives its
  // combined output and, when it failed, its error such as "exit status 1".
  using Runner =
      std::function<process::Outcome(const std::string& name, const std::vector<std::string>& args)>;
  Runner run;
  // Where the output of a failed init-system command goes, so that the
  // operator reads the tool's own reason above the error line (standard error
  // on the real host; nowhere when unset).
  std::function<void(std::string_view)> tell;
};

// The first init system found on the host: systemd (/run/systemd/system is a
// directory), Upstart (/sbin/upstart-udev-bridge, or /sbin/initctl whose
// "initctl version" mentions upstart), OpenRC (/sbin/openrc-run), a bare rcS
// init (/etc/init.d/rcS with neither a System V /etc/init.d/rc nor /sbin/procd),
// procd (/sbin/procd), and System V otherwise.
Init Detect(const System& system);

// Creates the service for this host's init system (detected once per process).
Result<std::unique_ptr<Service>> New(Interface& program, const Config& config);
// The same against the given host, detecting its init system on each call.
Result<std::unique_ptr<Service>> New(Interface& program, const Config& config, const System& system);
// The same for a chosen init system.
Result<std::unique_ptr<Service>> New(Interface& program, const Config& config, const System& system,
                                     Init init);

}  // namespace quendril::service

#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What `check` knows of the systemd unit that runs the agent as a service: the
// environment files it hands the agent and the sandbox it runs it in. A
// service sees another system than the operator's shell: a setting of
// /etc/default wins over .env, and a directory the shell writes may be
// read-only or hidden to the service.
namespace quendril::check {

inline constexpr const char* kUnitName = "quendril-agent.service";

struct EnvironmentFile {
  std::string path;
  bool optional = false;  // written with a leading "-": a missing file is no error
  bool operator==(const EnvironmentFile&) const = default;
};

struct Unit {
  std::string execStart;  // the program that ExecStart runs
  // In the order systemd reads them: a name assigned in a later file takes its value there.
  std::vector<EnvironmentFile> environmentFiles;
  std::string protectSystem = "no";         // no, yes, full or strict
  std::string protectHome = "no";           // no, yes, read-only or tmpfs
  std::vector<std::string> readWritePaths;  // with their "-" and "+" prefixes taken off
  bool operator==(const Unit&) const = default;
};

// Applies the [Service] settings of one unit file to `unit`, as systemd reads
// a unit and then its drop-ins in order: an empty assignment empties a list
// setting (EnvironmentFile, ReadWritePaths), any other adds to it; the other
// settings take their last value.
void ApplyUnitFile(Unit& unit, std::string_view text);

// The unit as `systemctl show -p LoadState -p ExecStart -p EnvironmentFiles
// -p ProtectSystem -p ProtectHome -p ReadWritePaths` prints it; none when it
// is not loaded (no unit file, or masked).
std::optional<Unit> UnitFromShow(std::string_view text);

// The unit read from its files under `root` ("" for this system): the first
// of /etc, /run, /usr/local/lib, /usr/lib and /lib's systemd/system that
// holds it, then its drop-ins (*.conf in NAME.d of each of them, one of a
// name taken from the first folder that has it, applied in the order of their
// names). None when there is no unit file, or it is masked.
std::optional<Unit> UnitFromFiles(const std::string& root, const std::string& name = kUnitName);

// The installed unit: asked of systemd where it runs, else read from the unit
// files. None when no unit is installed.
std::optional<Unit> InstalledUnit();

// Whether the unit runs the executable that this process runs from.
bool RunsThisAgent(const Unit& unit);

// A setting that the unit's environment files give the service: its value
// and where it was assigned ("FILE line N").
struct UnitSetting {
  std::string value, from;
};

// The settings the unit's environment files give the service, read in order
// as systemd hands them over (a later assignment wins), each file with the
// agent's own reading of .env. `trouble` is told what stands in the way: a
// file that is there but cannot be read (`stops`: the service does not start
// without it), or a line that does not parse (the file's lines after it are
// not read).
std::map<std::string, UnitSetting> UnitEnvironment(
    const Unit& unit, const std::function<void(bool stops, const std::string& what)>& trouble);

// Why the service could not write into the directory `dir` (absolute, links
// resolved) under the unit's sandbox, naming the setting and the fix; "" when
// it can.
std::string SandboxProblem(const Unit& unit, const std::string& dir);

}  // namespace quendril::check

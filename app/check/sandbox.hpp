#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/utils/error/error.hpp"

// The confinement systemd gives the service's processes, taken from the unit
// as systemd has it loaded (`systemctl show`, every drop-in and override
// merged) and given to a transient unit (`systemd-run -p`), so that `check`
// runs a target's programs where the service would: under the same mounts,
// capabilities, address families and system-call filter. And, when a program
// fails there and not outside, which one setting of it is in the way.
namespace quendril::check {

// One setting, named and written as `systemd-run -p NAME=VALUE` takes it.
struct Property {
  std::string name, value;
  bool operator==(const Property&) const = default;
};

// The properties `SandboxFromShow` reads, for `systemctl show -p`.
std::span<const std::string_view> SandboxPropertyNames();

// Whether systemd runs this system (as PID 1).
bool SystemdRuns();

// The sandbox of the loaded unit `unit`, asked of systemd (SandboxFromShow
// of what `systemctl show` says).
Result<std::vector<Property>> ServiceSandbox(const std::string& unit);

// The sandbox in `systemctl show`'s lines (NAME=VALUE, a list setting's items
// separated by blanks, EnvironmentFiles once per file): each property that
// confines or sets up the service's processes, written as systemd-run takes
// it, leaving out those at their default and those systemd derives from
// others (the device policy that PrivateDevices implies).
std::vector<Property> SandboxFromShow(std::string_view show);

// A way to loosen the sandbox: the line to set in an override (`systemctl
// edit quendril-agent`), and the sandbox as it is with that line.
struct Loosening {
  std::string setting;
  std::vector<Property> sandbox;
};

// One loosening per setting of `sandbox` that forbids something, in the
// order of `sandbox`: a boolean set to no, a mode to its default, a list that
// allows only some things (capabilities, address families, system calls) or
// hides some paths left out.
std::vector<Loosening> Loosenings(const std::vector<Property>& sandbox);

// For an allow-list `name` of `sandbox` that was found in the way: one
// loosening per item it leaves out (a capability, an address family, a
// group of system calls), the item added to it; for capabilities also the
// pair that changing user takes (CAP_SETUID and CAP_SETGID).
std::vector<Loosening> Refinements(const std::vector<Property>& sandbox, std::string_view name);

// Which settings to give so that `passes` holds: the first of `first` that
// does; else the first of Loosenings that does, refined (Refinements) where
// it is a list; else the first two of them that do together, each refined
// with the other given; none when no two settings are enough. `passes` is
// asked of several sandboxes at once, from up to `parallel` threads.
std::vector<std::string> Diagnose(const std::vector<Property>& sandbox, const std::vector<Loosening>& first,
                                  const std::function<bool(const std::vector<Property>&)>& passes,
                                  size_t parallel = 8);

// The words that name the fix: `run "systemctl edit quendril-agent" and set
// A and B in the override`.
std::string OverrideFix(const std::vector<std::string>& settings);

// systemd-run's arguments (after the program's name) to run `command` in a
// transient service with `sandbox`, its standard streams this process's,
// waiting for its end and giving its exit status; systemd stops it after
// `limit`.
std::vector<std::string> RunArguments(const std::vector<Property>& sandbox, std::chrono::seconds limit,
                                      const std::vector<std::string>& command);

}  // namespace quendril::check

#include "app/service/service.hpp"

#include <sys/stat.h>

#include <string_view>

#include "app/paths/paths.hpp"
#include "app/service/inits.hpp"

namespace quendril::service {
namespace {

// The name becomes part of file paths and command arguments, so it must stay a
// single plain file name.
bool validName(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.front() == '-') return false;
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '_' || c == '-' || c == '@';
    if (!plain) return false;
  }
  return true;
}

// Each setting is written on one line of a definition; a line break would start
// a directive of its own.
bool oneLine(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Init Detect(const System& system) {
  auto has = [&](std::string_view path) { return paths::Exists(system.root, path); };
  // The test that systemd itself offers for "booted with systemd".
  if (isDirectory(paths::Join({system.root, "/run/systemd/system"}))) return Init::Systemd;
  if (has("/sbin/upstart-udev-bridge")) return Init::Upstart;
  if (has("/sbin/initctl")) {
    auto version = system.run("initctl", {"version"});
    if (!version.error && version.output.find("upstart") != std::string::npos) return Init::Upstart;
  }
  if (has("/sbin/openrc-run")) return Init::OpenRC;
  // Debian's System V init and OpenWrt also have an rcS script; only a host
  // with none of their markers runs scripts from rcS alone.
  if (has("/etc/init.d/rcS") && !has("/etc/init.d/rc") && !has("/sbin/procd")) return Init::RcS;
  if (has("/sbin/procd")) return Init::Procd;
  return Init::SystemV;
}

Result<std::unique_ptr<Service>> New(Interface& program, const Config& config, const System& system) {
  return New(program, config, system, Detect(system));
}

Result<std::unique_ptr<Service>> New(Interface& program, const Config& config, const System& system,
                                     Init init) {
  if (!validName(config.Name)) return Fail(Errorf("Invalid service name: {}", config.Name));
  if (!oneLine(config.DisplayName) || !oneLine(config.Description)) {
    return Fail(Errorf("Invalid service settings for {}: a line break or control character", config.Name));
  }
  switch (init) {
    case Init::Systemd:
      return NewSystemd(program, config, system);
    case Init::Upstart:
      return NewUpstart(program, config, system);
    case Init::OpenRC:
      return NewOpenRC(program, config, system);
    case Init::RcS:
      return NewRcS(program, config, system);
    case Init::Procd:
      return NewProcd(program, config, system);
    case Init::SystemV:
      break;
  }
  return NewSystemV(program, config, system);
}

}  // namespace quendril::service

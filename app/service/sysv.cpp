/*
 * Installs the agent as a System V init script and registers it for the runlevels, through a tool
 * the host has or by making the links itself. Install writes the script first, because the
 * registration refers to it, and calls abandonInstall when registering fails. Uninstall goes the
 * other way round. The way of registering is not stored: findRegistrar looks at the host again on
 * each call, so installing and uninstalling match while the host keeps the same tools.
 */
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/paths/paths.hpp"
#include "app/service/base.hpp"
#include "app/service/inits.hpp"

namespace quendril::service {
namespace {

struct runlevelLink {
  char level;
  const char* prefix;  // S50 starts late in the boot, K02 stops early at shutdown
};
// These levels and numbers repeat the script header written by Install (2345 50 02), so a host
// without a tool gets the same order; change both together.
constexpr runlevelLink kLinks[] = {{'2', "S50"}, {'3', "S50"}, {'4', "S50"}, {'5', "S50"},
                                   {'0', "K02"}, {'1', "K02"}, {'6', "K02"}};

// How the host registers init scripts: Debian's tool, Red Hat's, or by hand with
// the runlevel links when it has neither.
enum class registrar { updateRcD, chkconfig, links };

// An LSB init script (with the header chkconfig reads as well) started in
// runlevels 2 to 5; System V has no way to restart it.
class systemv final : public basicService {
 public:
  using basicService::basicService;

  Result<void> Install() override {
    if (auto r = checkExecutable(); !r) return r;
    std::string script = fmt::format(
        "#!/bin/sh\n"
        "# chkconfig: 2345 50 02\n"
        "# description: {description}\n"
        "### BEGIN INIT INFO\n"
        "# Provides:          {name}\n"
        "# Required-Start:    $remote_fs $syslog\n"
        "# Required-Stop:     $remote_fs $syslog\n"
        "# Default-Start:     2 3 4 5\n"
        "# Default-Stop:      0 1 6\n"
        "# Short-Description: {displayName}\n"
        "# Description:       {description}\n"
        "### END INIT INFO\n"
        "\n"
        "{body}",
        fmt::arg("description", config_.Description), fmt::arg("name", config_.Name),
        fmt::arg("displayName", config_.DisplayName),
        fmt::arg("body", DaemonScript(config_, system_.executable)));
    if (auto r = writeDefinition(scriptPath(), script, 0755); !r) return r;
    if (auto r = registerScript(); !r) {
      // addLinks may have stopped halfway, so the links it did make are removed before the script
      // they point at.
      if (findRegistrar() == registrar::links) removeLinks();
      return abandonInstall(scriptPath(), r);
    }
    return {};
  }

  Result<void> Uninstall() override {
    Result<void> unregistered;
    switch (findRegistrar()) {
      case registrar::updateRcD:
        // -f: the script is still there while its links go.
        unregistered = run("update-rc.d", {"-f", config_.Name, "remove"});
        break;
      case registrar::chkconfig:
        unregistered = run("chkconfig", {"--del", config_.Name});
        break;
      case registrar::links:
        unregistered = removeLinks();
        break;
    }
    // A script whose registration could not be removed stays, so that Uninstall can be repeated.
    if (!unregistered) return unregistered;
    return removeDefinition(scriptPath());
  }

  Result<void> Start() override { return run(scriptPath(), {"start"}); }
  Result<void> Stop() override { return run(scriptPath(), {"stop"}); }

 private:
  std::string scriptPath() const { return hostPath("/etc/init.d/" + config_.Name); }

  std::string linkPath(const runlevelLink& link) const {
    // Level 3 with prefix S50 and the name agent gives /etc/rc3.d/S50agent.
    return hostPath(fmt::format("/etc/rc{}.d/{}{}", link.level, link.prefix, config_.Name));
  }

  Result<void> registerScript() const {
    switch (findRegistrar()) {
      case registrar::updateRcD:
        return run("update-rc.d", {config_.Name, "defaults"});
      case registrar::chkconfig:
        return run("chkconfig", {"--add", config_.Name});
      case registrar::links:
        return addLinks();
    }
    return {};
  }

  registrar findRegistrar() const {
    if (paths::Exists(system_.root, "/usr/sbin/update-rc.d")) return registrar::updateRcD;
    if (paths::Exists(system_.root, "/sbin/chkconfig") ||
        paths::Exists(system_.root, "/usr/sbin/chkconfig")) {
      return registrar::chkconfig;
    }
    return registrar::links;
  }

  Result<void> addLinks() const {
    // The target is relative to the link's own directory: from /etc/rc3.d it leads to /etc/init.d,
    // and it stays correct below a temporary root.
    const std::string target = "../init.d/" + config_.Name;
    for (const auto& link : kLinks) {
      std::string path = linkPath(link);
      std::string dir = paths::Dir(path);
      // Only the last directory is made, and one that exists already is fine.
      if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(PathError("mkdir", dir, errno));
      // A link left by an earlier install points at the same script.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
      // symlink does not replace an existing path, hence the unlink before it.
      if (::symlink(target.c_str(), path.c_str()) != 0) return Fail(PathError("symlink", path, errno));
    }
    return {};
  }

  Result<void> removeLinks() const {
    for (const auto& link : kLinks) {
      std::string path = linkPath(link);
      // A link that is already gone counts as removed, so this also works after a partial
      // addLinks.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<Service> NewSystemV(Interface& program, const Config& config, const System& system) {
  return std::make_unique<systemv>(program, config, system);
}

}  // namespace quendril::service

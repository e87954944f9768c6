#include <fmt/format.h>

#include <string>

#include "app/service/base.hpp"
#include "app/service/inits.hpp"

namespace quendril::service {
namespace {

// systemd expands "%" specifiers in both settings that name the executable.
std::string escapePercent(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// ExecStart splits on blanks, so each is written as \x20. systemd refuses to run
// an executable whose name holds a quote, a backslash or a control character,
// however they are escaped, so such a path is refused here already.
Result<std::string> execStartPath(const std::string& executable) {
  std::string out;
  for (char c : executable) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"' || c == '\'' || u < 0x20 || u == 0x7f) {
      return Fail(Errorf("Executable path cannot be run by systemd: {}", executable));
    }
    if (c == ' ') {
      out += "\\x20";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

class systemd final : public basicService {
 public:
  using basicService::basicService;

  Result<void> Install() override {
    auto execStart = execStartPath(system_.executable);
    if (!execStart) return Fail(std::move(execStart.error()));
    std::string unit = fmt::format(
        "[Unit]\n"
        "Description={description}\n"
        "ConditionFileIsExecutable={condition}\n"
        "\n"
        "[Service]\n"
        "StartLimitInterval=5\n"
        "StartLimitBurst=10\n"
        "ExecStart={execStart}\n"
        "Restart=always\n"
        "RestartSec=120\n"
        "EnvironmentFile=-/etc/sysconfig/{name}\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        fmt::arg("description", escapePercent(config_.Description)),
        fmt::arg("condition", escapePercent(system_.executable)), fmt::arg("execStart", *execStart),
        fmt::arg("name", config_.Name));
    if (auto r = writeDefinition(unitPath(), unit, 0644); !r) return r;
    if (auto r = run("systemctl", {"enable", unitName()}); !r) return abandonInstall(unitPath(), r);
    if (auto r = run("systemctl", {"daemon-reload"}); !r) {
      // The links that enable made would point at nothing; systemctl removes
      // them without the manager, so this may well work where the reload did not.
      system_.run("systemctl", {"disable", unitName()});
      return abandonInstall(unitPath(), r);
    }
    return {};
  }

  Result<void> Uninstall() override {
    if (auto r = run("systemctl", {"disable", unitName()}); !r) return r;
    if (auto r = removeDefinition(unitPath()); !r) return r;
    return run("systemctl", {"daemon-reload"});
  }

  Result<void> Start() override { return run("systemctl", {"start", unitName()}); }
  Result<void> Stop() override { return run("systemctl", {"stop", unitName()}); }

 private:
  std::string unitName() const { return config_.Name + ".service"; }
  std::string unitPath() const { return hostPath("/etc/systemd/system/" + unitName()); }
};

}  // namespace

std::unique_ptr<Service> NewSystemd(Interface& program, const Config& config, const System& system) {
  return std::make_unique<systemd>(program, config, system);
}

}  // namespace quendril::service

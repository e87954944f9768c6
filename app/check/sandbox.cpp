#include "app/check/sandbox.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <sstream>
#include <thread>

#include "app/utils/print/print.hpp"
#include "app/utils/process/process.hpp"

namespace quendril::check {
namespace {

// How a property confines, and so how it is loosened.
enum class Sort {
  Kept,      // sets up the processes (a user, paths made writable): taken as it is, never loosened
  Boolean,   // forbids when yes: loosened to no
  Mode,      // forbids unless at its default: loosened to it
  Hides,     // a list of what is hidden or refused: loosened by emptying it
  Caps,      // the capabilities allowed
  Families,  // the socket address families allowed (or, after "~", refused)
  Calls,     // the system calls allowed (or, after "~", refused)
};

struct Row {
  std::string_view name;
  Sort sort;
  std::string_view plain = "";  // the default, which is left out
};

// The settings of systemd's that confine a service's processes or shape
// what they see, as `systemctl show` names them. Resource limits and the
// service's own life (its commands, restarts, output) are not among them: a
// target's programs run with the limits of the transient unit.
constexpr Row kRows[] = {
    {"User", Sort::Kept},
    {"Group", Sort::Kept},
    {"SupplementaryGroups", Sort::Kept},
    {"DynamicUser", Sort::Kept, "no"},
    {"WorkingDirectory", Sort::Kept},
    {"RootDirectory", Sort::Kept},
    {"UMask", Sort::Kept, "0022"},
    {"Environment", Sort::Kept},
    {"EnvironmentFiles", Sort::Kept},
    {"ProtectSystem", Sort::Mode, "no"},
    {"ProtectHome", Sort::Mode, "no"},
    {"ReadWritePaths", Sort::Kept},
    {"ExecPaths", Sort::Kept},
    {"BindPaths", Sort::Kept},
    {"BindReadOnlyPaths", Sort::Kept},
    {"ReadOnlyPaths", Sort::Hides},
    {"InaccessiblePaths", Sort::Hides},
    {"NoExecPaths", Sort::Hides},
    {"TemporaryFileSystem", Sort::Hides},
    {"PrivateTmp", Sort::Boolean},
    {"PrivateDevices", Sort::Boolean},
    {"DevicePolicy", Sort::Mode, "auto"},
    {"DeviceAllow", Sort::Kept},
    {"PrivateMounts", Sort::Boolean},
    {"PrivateNetwork", Sort::Boolean},
    {"PrivateUsers", Sort::Boolean},
    {"PrivateIPC", Sort::Boolean},
    {"ProtectKernelTunables", Sort::Boolean},
    {"ProtectKernelModules", Sort::Boolean},
    {"ProtectKernelLogs", Sort::Boolean},
    {"ProtectControlGroups", Sort::Boolean},
    {"ProtectClock", Sort::Boolean},
    {"ProtectHostname", Sort::Boolean},
    {"ProtectProc", Sort::Mode, "default"},
    {"ProcSubset", Sort::Mode, "all"},
    {"NoNewPrivileges", Sort::Boolean},
    {"RestrictNamespaces", Sort::Mode, "no"},
    {"RestrictSUIDSGID", Sort::Boolean},
    {"RestrictRealtime", Sort::Boolean},
    {"LockPersonality", Sort::Boolean},
    {"MemoryDenyWriteExecute", Sort::Boolean},
    {"RemoveIPC", Sort::Kept, "no"},
    {"KeyringMode", Sort::Kept},
    {"SecureBits", Sort::Kept, "0"},
    {"Personality", Sort::Kept},
    {"RestrictAddressFamilies", Sort::Families},
    {"RestrictFileSystems", Sort::Hides, "~"},
    {"IPAddressDeny", Sort::Hides},
    {"IPAddressAllow", Sort::Kept},
    {"SystemCallArchitectures", Sort::Hides},
    {"SystemCallFilter", Sort::Calls},
    {"SystemCallErrorNumber", Sort::Kept},
    {"CapabilityBoundingSet", Sort::Caps},
    {"AmbientCapabilities", Sort::Kept},
};

constexpr std::array<std::string_view, std::size(kRows)> kNames = [] {
  std::array<std::string_view, std::size(kRows)> names{};
  for (size_t i = 0; i < std::size(kRows); ++i) names[i] = kRows[i].name;
  return names;
}();

const Row* rowOf(std::string_view name) {
  for (const Row& r : kRows) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// Every capability of the kernel's list, as systemd shows them.
constexpr std::string_view kCapabilities[] = {
    "cap_chown",
    "cap_dac_override",
    "cap_dac_read_search",
    "cap_fowner",
    "cap_fsetid",
    "cap_kill",
    "cap_setgid",
    "cap_setuid",
    "cap_setpcap",
    "cap_linux_immutable",
    "cap_net_bind_service",
    "cap_net_broadcast",
    "cap_net_admin",
    "cap_net_raw",
    "cap_ipc_lock",
    "cap_ipc_owner",
    "cap_sys_module",
    "cap_sys_rawio",
    "cap_sys_chroot",
    "cap_sys_ptrace",
    "cap_sys_pacct",
    "cap_sys_admin",
    "cap_sys_boot",
    "cap_sys_nice",
    "cap_sys_resource",
    "cap_sys_time",
    "cap_sys_tty_config",
    "cap_mknod",
    "cap_lease",
    "cap_audit_write",
    "cap_audit_control",
    "cap_setfcap",
    "cap_mac_override",
    "cap_mac_admin",
    "cap_syslog",
    "cap_wake_alarm",
    "cap_block_suspend",
    "cap_audit_read",
    "cap_perfmon",
    "cap_bpf",
    "cap_checkpoint_restore",
};

// The families a program may ask for beyond the usual three.
constexpr std::string_view kFamilies[] = {"AF_UNIX", "AF_INET",  "AF_INET6",   "AF_NETLINK",   "AF_PACKET",
                                          "AF_ALG",  "AF_VSOCK", "AF_CAN",     "AF_BLUETOOTH", "AF_XDP",
                                          "AF_KEY",  "AF_TIPC",  "AF_QIPCRTR", "AF_RDS",       "AF_LLC"};

// systemd's groups of system calls, the narrower first, so that the fix
// named is the least that lets the program pass.
constexpr std::string_view kCallGroups[] = {
    "@clock",     "@cpu-emulation", "@debug",   "@module",      "@mount",    "@obsolete",   "@pkey",
    "@raw-io",    "@reboot",        "@swap",    "@keyring",     "@memlock",  "@sandbox",    "@aio",
    "@chown",     "@setuid",        "@signal",  "@sync",        "@timer",    "@ipc",        "@io-event",
    "@resources", "@network-io",    "@process", "@file-system", "@basic-io", "@privileged", "@system-service",
};

std::vector<std::string> words(std::string_view value) {
  std::vector<std::string> out;
  std::istringstream in{std::string(value)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

bool restricts(const Row& row, const std::string& value) {
  switch (row.sort) {
    case Sort::Kept:
      return false;
    case Sort::Boolean:
      return value == "yes";
    case Sort::Mode:
      return value != row.plain;
    case Sort::Hides:
    case Sort::Families:
    case Sort::Calls:
      return !value.empty();
    case Sort::Caps: {
      const std::vector<std::string> held = words(value);
      return std::any_of(std::begin(kCapabilities), std::end(kCapabilities), [&](std::string_view cap) {
        return std::find(held.begin(), held.end(), cap) == held.end();
      });
    }
  }
  return false;
}

// `sandbox` without `name`, or with it set to `value` in its place.
std::vector<Property> with(const std::vector<Property>& sandbox, std::string_view name,
                           std::optional<std::string> value) {
  std::vector<Property> out;
  for (const Property& p : sandbox) {
    if (p.name != name) {
      out.push_back(p);
    } else if (value) {
      out.push_back({p.name, *value});
      value.reset();
    }
  }
  return out;
}

}  // namespace

std::span<const std::string_view> SandboxPropertyNames() { return kNames; }

bool SystemdRuns() {
  struct stat st {};
  return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::vector<Property>> ServiceSandbox(const std::string& unit) {
  std::vector<std::string> args = {"show", unit};
  for (std::string_view name : kNames) {
    args.push_back("-p");
    args.push_back(std::string(name));
  }
  process::Options options;
  options.timeout = std::chrono::seconds(20);
  process::Outcome shown = process::Run("systemctl", args, options);
  if (shown.error) {
    std::string why = "systemctl show " + unit + ": " + shown.error->Message();
    if (std::string tail = OutputLine(shown.output, 512); !tail.empty()) why += ": " + tail;
    return Fail(Error(why));
  }
  return SandboxFromShow(shown.output);
}

std::vector<Property> SandboxFromShow(std::string_view show) {
  std::vector<Property> read;
  std::istringstream lines{std::string(show)};
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    const Row* row = rowOf(name);
    if (row == nullptr || value.empty() || value == row->plain ||
        (row->sort == Sort::Boolean && value == "no"))
      continue;
    if (name == "EnvironmentFiles") {
      // "PATH (ignore_errors=yes)": a file whose absence is no error.
      const size_t paren = value.rfind(" (ignore_errors=");
      const bool optional =
          paren != std::string::npos && value.compare(paren, 21, " (ignore_errors=yes)") == 0;
      read.push_back({"EnvironmentFile", (optional ? "-" : "") + value.substr(0, paren)});
      continue;
    }
    read.push_back({name, value});
  }
  // PrivateDevices implies a closed device policy and its own devices: given
  // again, the derived policy would outlast a loosening of PrivateDevices.
  const bool privateDevices =
      std::any_of(read.begin(), read.end(), [](const Property& p) { return p.name == "PrivateDevices"; });
  if (privateDevices) {
    std::erase_if(read,
                  [](const Property& p) { return p.name == "DevicePolicy" || p.name == "DeviceAllow"; });
  }
  return read;
}

std::vector<Loosening> Loosenings(const std::vector<Property>& sandbox) {
  std::vector<Loosening> out;
  for (const Property& p : sandbox) {
    const Row* row = rowOf(p.name);
    if (row == nullptr || !restricts(*row, p.value)) continue;
    switch (row->sort) {
      case Sort::Boolean:
        out.push_back({p.name + "=no", with(sandbox, p.name, std::nullopt)});
        break;
      case Sort::Mode:
        out.push_back({p.name + "=" + std::string(row->plain), with(sandbox, p.name, std::nullopt)});
        break;
      case Sort::Hides:
        out.push_back({p.name + "=", with(sandbox, p.name, std::nullopt)});
        break;
      case Sort::Caps:
        out.push_back({p.name + "=~", with(sandbox, p.name, std::nullopt)});
        break;
      case Sort::Families:
      case Sort::Calls:
        out.push_back({p.name + "=", with(sandbox, p.name, std::nullopt)});
        break;
      case Sort::Kept:
        break;
    }
  }
  return out;
}

std::vector<Loosening> Refinements(const std::vector<Property>& sandbox, std::string_view name) {
  auto it = std::find_if(sandbox.begin(), sandbox.end(), [&](const Property& p) { return p.name == name; });
  if (it == sandbox.end()) return {};
  const Row* row = rowOf(name);
  const std::string& value = it->value;
  const std::vector<std::string> held = words(value);
  const auto holds = [&](std::string_view item) {
    return std::find(held.begin(), held.end(), item) != held.end();
  };
  std::vector<Loosening> out;
  const auto add = [&](std::string_view item, const std::string& shown) {
    out.push_back({std::string(name) + "=" + shown, with(sandbox, name, value + " " + std::string(item))});
  };
  // A list that refuses what it names is loosened whole, never item by item.
  if (row == nullptr || value.starts_with("~")) return {};
  if (row->sort == Sort::Caps) {
    for (std::string_view cap : kCapabilities) {
      if (!holds(cap)) add(cap, upper(std::string(cap)));
    }
    // A command that switches to another user sets its groups and its user:
    // neither capability alone lets it.
    if (!holds("cap_setuid") && !holds("cap_setgid")) add("cap_setuid cap_setgid", "CAP_SETUID CAP_SETGID");
  } else if (row->sort == Sort::Families) {
    for (std::string_view family : kFamilies) {
      if (!holds(family)) add(family, std::string(family));
    }
  } else if (row->sort == Sort::Calls) {
    for (std::string_view group : kCallGroups) add(group, std::string(group));
  }
  return out;
}

namespace {

// The first of `candidates` whose sandbox passes: tried in order, `parallel`
// at a time, until a round has one that passes.
std::optional<size_t> firstPassing(const std::vector<Loosening>& candidates,
                                   const std::function<bool(const std::vector<Property>&)>& passes,
                                   size_t parallel) {
  const size_t round = std::max<size_t>(parallel, 1);
  std::vector<char> passed(candidates.size(), 0);
  for (size_t from = 0; from < candidates.size(); from += round) {
    const size_t to = std::min(from + round, candidates.size());
    std::atomic<size_t> next{from};
    const auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < to;) passed[i] = passes(candidates[i].sandbox) ? 1 : 0;
    };
    std::vector<std::thread> threads;
    for (size_t t = from + 1; t < to; ++t) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();
    for (size_t i = from; i < to; ++i) {
      if (passed[i] != 0) return i;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> Diagnose(const std::vector<Property>& sandbox, const std::vector<Loosening>& first,
                                  const std::function<bool(const std::vector<Property>&)>& passes,
                                  size_t parallel) {
  if (auto i = firstPassing(first, passes, parallel)) return {first[*i].setting};
  const auto nameOf = [](const Loosening& l) { return l.setting.substr(0, l.setting.find('=')); };
  // The loosening `l` of `base`, narrowed to the item of its list that is enough.
  const auto refined = [&](const std::vector<Property>& base, const Loosening& l) {
    const std::vector<Loosening> items = Refinements(base, nameOf(l));
    if (auto i = firstPassing(items, passes, parallel)) return items[*i].setting;
    return l.setting;
  };
  const std::vector<Loosening> loosenings = Loosenings(sandbox);
  if (auto found = firstPassing(loosenings, passes, parallel)) return {refined(sandbox, loosenings[*found])};
  // Two settings at once (Postfix's check needs netlink and to change user),
  // each then narrowed with the other loosened.
  std::vector<Loosening> pairs;
  std::vector<std::pair<size_t, size_t>> which;
  for (size_t i = 0; i < loosenings.size(); ++i) {
    for (size_t j = i + 1; j < loosenings.size(); ++j) {
      pairs.push_back({"", with(loosenings[i].sandbox, nameOf(loosenings[j]), std::nullopt)});
      which.emplace_back(i, j);
    }
  }
  const std::optional<size_t> pair = firstPassing(pairs, passes, parallel);
  if (!pair) return {};
  const Loosening& a = loosenings[which[*pair].first];
  const Loosening& b = loosenings[which[*pair].second];
  return {refined(b.sandbox, a), refined(a.sandbox, b)};
}

std::string OverrideFix(const std::vector<std::string>& settings) {
  std::string listed;
  for (size_t i = 0; i < settings.size(); ++i) {
    listed += (i == 0 ? "" : i + 1 == settings.size() ? " and " : ", ") + settings[i];
  }
  return "run \"systemctl edit quendril-agent\" and set " + listed + " in the override";
}

std::vector<std::string> RunArguments(const std::vector<Property>& sandbox, std::chrono::seconds limit,
                                      const std::vector<std::string>& command) {
  std::vector<std::string> args = {"--quiet",
                                   "--wait",
                                   "--pipe",
                                   "--collect",
                                   "--no-ask-password",
                                   "--service-type=exec",
                                   "-p",
                                   "RuntimeMaxSec=" + std::to_string(limit.count())};
  for (const Property& p : sandbox) {
    args.push_back("-p");
    args.push_back(p.name + "=" + p.value);
  }
  args.push_back("--");
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

}  // namespace quendril::check

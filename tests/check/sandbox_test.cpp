// The service's sandbox taken from systemd and given to a transient unit, and
// the search for the one setting of it that keeps a program from passing.

#include "app/check/sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace quendril::check {

void PrintTo(const Property& p, std::ostream* os) { *os << p.name << "=" << p.value; }

namespace {

// What `systemctl show -p …` prints of the packaged unit on Debian 12 (the
// system-call list cut short), and settings at their defaults.
const char* const kShow =
    "DevicePolicy=closed\n"
    "DeviceAllow=char-rtc r\n"
    "IPAddressAllow=\n"
    "Environment=\n"
    "EnvironmentFiles=/etc/sysconfig/quendril-agent (ignore_errors=yes)\n"
    "EnvironmentFiles=/etc/quendril-agent/extra (ignore_errors=no)\n"
    "UMask=0022\n"
    "SecureBits=0\n"
    "CapabilityBoundingSet=cap_chown cap_dac_override cap_kill\n"
    "User=\n"
    "RemoveIPC=yes\n"
    "ReadWritePaths=/etc /srv /var /opt\n"
    "ReadOnlyPaths=\n"
    "PrivateTmp=yes\n"
    "PrivateDevices=yes\n"
    "PrivateNetwork=no\n"
    "ProtectHome=yes\n"
    "ProtectSystem=strict\n"
    "NoNewPrivileges=yes\n"
    "SystemCallFilter=_llseek accept access\n"
    "SystemCallErrorNumber=1\n"
    "MemoryDenyWriteExecute=yes\n"
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
    "RestrictFileSystems=~\n"
    "RestrictNamespaces=yes\n"
    "KeyringMode=private\n"
    "ProtectProc=invisible\n"
    "ProcSubset=all\n"
    "LimitNOFILE=524288\n";

// Input order is kept, and settings that confine nothing are dropped, such as an empty list, a
// boolean at no or ProcSubset=all. EnvironmentFiles becomes EnvironmentFile, the name a unit
// takes, with ignore_errors=yes turned into a leading dash. DevicePolicy and DeviceAllow are left
// out here because PrivateDevices=yes is present.
TEST(SandboxFromShowTest, ConfiningSettingsAsSystemdRunTakesThem) {
  const std::vector<Property> want = {
      {"EnvironmentFile", "-/etc/sysconfig/quendril-agent"},
      {"EnvironmentFile", "/etc/quendril-agent/extra"},
      {"CapabilityBoundingSet", "cap_chown cap_dac_override cap_kill"},
      {"RemoveIPC", "yes"},
      {"ReadWritePaths", "/etc /srv /var /opt"},
      {"PrivateTmp", "yes"},
      {"PrivateDevices", "yes"},
      {"ProtectHome", "yes"},
      {"ProtectSystem", "strict"},
      {"NoNewPrivileges", "yes"},
      {"SystemCallFilter", "_llseek accept access"},
      {"SystemCallErrorNumber", "1"},
      {"MemoryDenyWriteExecute", "yes"},
      {"RestrictAddressFamilies", "AF_INET AF_INET6 AF_UNIX"},
      {"RestrictNamespaces", "yes"},
      {"KeyringMode", "private"},
      {"ProtectProc", "invisible"},
  };
  EXPECT_EQ(SandboxFromShow(kShow), want);

  // Without PrivateDevices, a device policy is the unit's own and is kept.
  EXPECT_EQ(SandboxFromShow("DevicePolicy=closed\nDeviceAllow=/dev/sda r\nPrivateDevices=no\n"),
            (std::vector<Property>{{"DevicePolicy", "closed"}, {"DeviceAllow", "/dev/sda r"}}));
  // Settings at no yield no property at all, so an absent name means that nothing is confined. The
  // helpers and the checks below rely on this.
  EXPECT_EQ(SandboxFromShow("ProtectSystem=no\nProtectHome=no\nDynamicUser=no\n"), std::vector<Property>{});
}

// Reduces loosenings to their labels, in order, so that a comparison also checks the order in
// which they are offered.
std::vector<std::string> settings(const std::vector<Loosening>& loosenings) {
  std::vector<std::string> out;
  for (const Loosening& l : loosenings) out.push_back(l.setting);
  return out;
}

bool has(const std::vector<Property>& sandbox, const std::string& name) {
  return std::any_of(sandbox.begin(), sandbox.end(), [&](const Property& p) { return p.name == name; });
}

// Gives the first value when a name occurs more than once, and an empty string when it is absent.
// Callers that must tell an absent setting from an empty one ask has() first.
std::string valueOf(const std::vector<Property>& sandbox, const std::string& name) {
  for (const Property& p : sandbox) {
    if (p.name == name) return p.value;
  }
  return "";
}

// The sandbox holds 18 properties and 12 of them are loosened. Both EnvironmentFile entries,
// RemoveIPC, ReadWritePaths, SystemCallErrorNumber and KeyringMode get no loosening of their own.
TEST(SandboxLooseningTest, EachSettingThatForbidsIsLoosenedAlone) {
  const std::vector<Property> sandbox =
      SandboxFromShow(std::string(kShow) + "InaccessiblePaths=/srv/secret\n");
  const std::vector<Loosening> loosenings = Loosenings(sandbox);
  EXPECT_EQ(
      settings(loosenings),
      (std::vector<std::string>{
          "CapabilityBoundingSet=~", "PrivateTmp=no", "PrivateDevices=no", "ProtectHome=no",
          "ProtectSystem=no", "NoNewPrivileges=no", "SystemCallFilter=", "MemoryDenyWriteExecute=no",
          "RestrictAddressFamilies=", "RestrictNamespaces=no", "ProtectProc=default", "InaccessiblePaths="}));
  // Each loosening leaves every other setting as it was.
  for (const Loosening& l : loosenings) {
    SCOPED_TRACE(l.setting);
    // The label is what an administrator would write, such as PrivateTmp=no; the part before the
    // equals sign is the property's name.
    const std::string name = l.setting.substr(0, l.setting.find('='));
    EXPECT_FALSE(has(l.sandbox, name));
    // A loosened setting is taken out of the sandbox, not kept with a permissive value, so 18
    // properties become 17.
    EXPECT_EQ(l.sandbox.size(), sandbox.size() - 1);
  }
  // Every capability allowed, as show prints an unbounded set, forbids nothing.
  std::string all = "CapabilityBoundingSet=cap_chown";
  // Builds the full capability set from the code's own list: starting from cap_chown, each single
  // refinement adds one capability at the end of the value.
  for (const Loosening& r : Refinements({{"CapabilityBoundingSet", "cap_chown"}}, "CapabilityBoundingSet")) {
    // A pair repeats capabilities that are also offered alone, so it is skipped to keep them from
    // entering the set twice.
    if (r.setting.find(' ') != std::string::npos) continue;  // a pair
    const std::string value = valueOf(r.sandbox, "CapabilityBoundingSet");
    // Cutting at the last space keeps that space, so "cap_chown cap_dac_override" contributes "
    // cap_dac_override" and the words stay apart.
    all += value.substr(value.rfind(' '));
  }
  EXPECT_TRUE(Loosenings(SandboxFromShow(all + "\n")).empty()) << all;
  // With the last capability cut off, the set is bounded again, and allowing all of them is the
  // one loosening left.
  EXPECT_EQ(settings(Loosenings(SandboxFromShow(all.substr(0, all.rfind(' ')) + "\n"))),
            std::vector<std::string>{"CapabilityBoundingSet=~"});
}

TEST(SandboxLooseningTest, AListIsRefinedByTheItemsItLeavesOut) {
  const std::vector<Property> sandbox = {{"CapabilityBoundingSet", "cap_chown cap_kill"},
                                         {"RestrictAddressFamilies", "AF_UNIX AF_INET AF_INET6"},
                                         {"SystemCallFilter", "read write"},
                                         {"NoNewPrivileges", "yes"}};
  const std::vector<Loosening> caps = Refinements(sandbox, "CapabilityBoundingSet");
  // The two capabilities already held are not offered again. Of Linux's 41 that leaves 39 alone,
  // and the pair at the end makes 40, so a capability added to the list changes this count.
  ASSERT_EQ(caps.size(), 40u);
  // The label names only what is added, because systemd merges repeated assignments of this list,
  // while the sandbox to try carries the whole widened list in the lower case that show prints.
  EXPECT_EQ(caps[0].setting, "CapabilityBoundingSet=CAP_DAC_OVERRIDE");
  EXPECT_EQ(valueOf(caps[0].sandbox, "CapabilityBoundingSet"), "cap_chown cap_kill cap_dac_override");
  EXPECT_EQ(valueOf(caps[0].sandbox, "NoNewPrivileges"), "yes");
  // Changing user takes both capabilities, and neither helps alone, so they are also offered
  // together, after the single ones.
  EXPECT_EQ(caps.back().setting, "CapabilityBoundingSet=CAP_SETUID CAP_SETGID");
  EXPECT_EQ(valueOf(caps.back().sandbox, "CapabilityBoundingSet"),
            "cap_chown cap_kill cap_setuid cap_setgid");
  const std::vector<Loosening> families = Refinements(sandbox, "RestrictAddressFamilies");
  ASSERT_FALSE(families.empty());
  EXPECT_EQ(families[0].setting, "RestrictAddressFamilies=AF_NETLINK");
  EXPECT_EQ(valueOf(families[0].sandbox, "RestrictAddressFamilies"), "AF_UNIX AF_INET AF_INET6 AF_NETLINK");
  const std::vector<Loosening> calls = Refinements(sandbox, "SystemCallFilter");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].setting, "SystemCallFilter=@clock");
  EXPECT_EQ(valueOf(calls[0].sandbox, "SystemCallFilter"), "read write @clock");
  // A list of what is refused is loosened whole; a boolean has no items.
  EXPECT_TRUE(Refinements({{"RestrictAddressFamilies", "~AF_PACKET"}}, "RestrictAddressFamilies").empty());
  // Items appended to a list that starts with a tilde would be refused too, not allowed, so such a
  // list has no refinements, and neither has a yes or no setting.
  EXPECT_TRUE(Refinements(sandbox, "NoNewPrivileges").empty());
}

// A stand-in for a program's run under each sandbox: what it needs, and the
// fix Diagnose names.
TEST(SandboxDiagnoseTest, NamesTheOneSettingThatLetsTheProgramPass) {
  const std::vector<Property> sandbox = SandboxFromShow(kShow);
  const auto caps = [](const std::vector<Property>& s, const char* cap) {
    // An absent bounding set allows any capability. The name is matched as a substring, so a name
    // that begins another, as AF_INET begins AF_INET6 in the family check below, would match both.
    return !has(s, "CapabilityBoundingSet") ||
           valueOf(s, "CapabilityBoundingSet").find(cap) != std::string::npos;
  };
  const auto off = [](const std::vector<Property>& s, const char* name) { return !has(s, name); };
  const auto family = [](const std::vector<Property>& s, const char* name) {
    return !has(s, "RestrictAddressFamilies") ||
           valueOf(s, "RestrictAddressFamilies").find(name) != std::string::npos;
  };
  struct Case {
    const char* what;
    // Takes the sandbox to try and says whether the program would pass in it, so Diagnose can be
    // tested without starting anything.
    std::function<bool(const std::vector<Property>&)> passes;
    std::vector<Loosening> first;
    std::vector<std::string> fix;
  };
  std::vector<Property> writable = sandbox;
  // Appended as a second ReadWritePaths, leaving the packaged list in place. The folder case
  // compares whole sandboxes, so Diagnose must hand over this candidate unchanged, property order
  // included.
  writable.push_back({"ReadWritePaths", "/usr/local/etc/site"});
  // The narrowest fix is wanted: dropping the whole bounding set would also open a port below
  // 1024, yet only CAP_NET_BIND_SERVICE is named. When no single capability or known pair is
  // enough, the whole set is opened, as for cap_sys_admin with cap_net_raw. Two settings may be
  // named together, in the sandbox's order, so NoNewPrivileges precedes MemoryDenyWriteExecute.
  // Needing three gives an empty fix, the same as when nothing helps.
  const Case cases[] = {
      {"a port below 1024",
       [&](const auto& s) { return caps(s, "cap_net_bind_service"); },
       {},
       {"CapabilityBoundingSet=CAP_NET_BIND_SERVICE"}},
      {"the interfaces' list",
       [&](const auto& s) { return family(s, "AF_NETLINK"); },
       {},
       {"RestrictAddressFamilies=AF_NETLINK"}},
      {"executable memory",
       [&](const auto& s) { return off(s, "MemoryDenyWriteExecute"); },
       {},
       {"MemoryDenyWriteExecute=no"}},
      {"a mount",
       [](const auto& s) {
         // A refinement puts its item at the end of the list, so the end is where @mount is looked
         // for. An absent filter would pass as well, but the single group is the expected answer.
         return !has(s, "SystemCallFilter") || valueOf(s, "SystemCallFilter").ends_with("@mount");
       },
       {},
       {"SystemCallFilter=@mount"}},
      {"changing user: its two capabilities at once",
       [&](const auto& s) { return caps(s, "cap_setuid") && caps(s, "cap_setgid"); },
       {},
       {"CapabilityBoundingSet=CAP_SETUID CAP_SETGID"}},
      {"two capabilities that are no known pair: all of them",
       [&](const auto& s) { return caps(s, "cap_sys_admin") && caps(s, "cap_net_raw"); },
       {},
       {"CapabilityBoundingSet=~"}},
      {"Postfix's check: netlink and changing user, two settings",
       [&](const auto& s) {
         return family(s, "AF_NETLINK") && caps(s, "cap_setuid") && caps(s, "cap_setgid");
       },
       {},
       {"CapabilityBoundingSet=CAP_SETUID CAP_SETGID", "RestrictAddressFamilies=AF_NETLINK"}},
      {"two booleans",
       [&](const auto& s) { return off(s, "MemoryDenyWriteExecute") && off(s, "NoNewPrivileges"); },
       {},
       {"NoNewPrivileges=no", "MemoryDenyWriteExecute=no"}},
      {"three settings: none named",
       [&](const auto& s) {
         return off(s, "MemoryDenyWriteExecute") && off(s, "NoNewPrivileges") && off(s, "ProtectHome");
       },
       {},
       {}},
      {"a folder: the candidate given first, though ProtectSystem=no would do",
       [&](const auto& s) { return off(s, "ProtectSystem") || s == writable; },
       {{"ReadWritePaths=/usr/local/etc/site", writable}},
       {"ReadWritePaths=/usr/local/etc/site"}},
      {"nothing lets it pass", [](const auto&) { return false; }, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Compares the labels in order; an empty result means that no fix was found.
    EXPECT_EQ(Diagnose(sandbox, c.first, c.passes), c.fix);
  }
}

TEST(SandboxRunTest, ATransientServiceThatWaitsAndPipes) {
  // Every argument is its own string, so a value with a space, such as "AF_UNIX AF_INET", needs no
  // quoting. The time limit of 200 seconds becomes RuntimeMaxSec, which has systemd end a program
  // that hangs. The double dash keeps the program's own arguments from being read as options of
  // systemd-run.
  EXPECT_EQ(RunArguments({{"ProtectSystem", "strict"}, {"RestrictAddressFamilies", "AF_UNIX AF_INET"}},
                         std::chrono::seconds(200), {"/usr/lib/quendril-agent/quendril-agent", "probe"}),
            (std::vector<std::string>{"--quiet", "--wait", "--pipe", "--collect", "--no-ask-password",
                                      "--service-type=exec", "-p", "RuntimeMaxSec=200", "-p",
                                      "ProtectSystem=strict", "-p", "RestrictAddressFamilies=AF_UNIX AF_INET",
                                      "--", "/usr/lib/quendril-agent/quendril-agent", "probe"}));
  // One setting stands alone in the sentence; two are joined by "and" in the order given, without
  // sorting.
  EXPECT_EQ(OverrideFix({"MemoryDenyWriteExecute=no"}),
            "run \"systemctl edit quendril-agent\" and set MemoryDenyWriteExecute=no in the override");
  EXPECT_EQ(
      OverrideFix({"RestrictAddressFamilies=AF_NETLINK", "CapabilityBoundingSet=CAP_SETUID CAP_SETGID"}),
      "run \"systemctl edit quendril-agent\" and set RestrictAddressFamilies=AF_NETLINK and "
      "CapabilityBoundingSet=CAP_SETUID CAP_SETGID in the override");
}

}  // namespace
}  // namespace quendril::check

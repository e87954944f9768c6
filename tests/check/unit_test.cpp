// What `check` reads of the service's unit (its files, or systemctl show) and
// which directories the service can write under its sandbox.

#include "app/check/unit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/support.hpp"

namespace quendril::check {
namespace {

// Shows how settings build up over several files: a list such as ReadWritePaths grows with each
// assignment, while a single value such as ProtectHome is replaced by the later one.
TEST(UnitFileTest, SettingsAsSystemdReadsAUnitAndItsDropIns) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // the unit, then its drop-ins in order
    Unit want;
  };
  // A setting that is never assigned reads as "no" or as an empty list. A leading dash is kept as
  // the optional flag of an environment file but dropped from a writable path, and quotes hold
  // "/home/w w" together as one path. In the third case /etc and /var are emptied before /srv is
  // added, so only /srv remains. The prefixes -@ and the arguments of ExecStart are cut away,
  // leaving the program's path.
  const Case cases[] = {
      {"the packaged unit and its drop-in",
       {"[Unit]\nDescription=x\n\n[Service]\nExecStart=/usr/lib/quendril-agent/quendril-agent\n"
        "EnvironmentFile=-/etc/sysconfig/quendril-agent\n",
        "[Service]\nEnvironmentFile=-/etc/default/quendril-agent\nProtectSystem=strict\n"
        "ReadWritePaths=/etc /srv /var /opt\nProtectHome=yes\n"},
       {"/usr/lib/quendril-agent/quendril-agent",
        {{"/etc/sysconfig/quendril-agent", true}, {"/etc/default/quendril-agent", true}},
        "strict",
        "yes",
        {"/etc", "/srv", "/var", "/opt"}}},
      {"an override widens the list, a required file has no dash",
       {"[Service]\nReadWritePaths=/etc\n",
        "[Service]\nReadWritePaths=-/usr/local/etc \"/home/w w\"\n"
        "EnvironmentFile=/etc/agent.env\n"},
       {"", {{"/etc/agent.env", false}}, "no", "no", {"/etc", "/usr/local/etc", "/home/w w"}}},
      {"an empty assignment empties a list; the last value of a setting wins",
       {"[Service]\nReadWritePaths=/etc /var\nEnvironmentFile=-/a\nProtectHome=tmpfs\n",
        "[Service]\nReadWritePaths=\nReadWritePaths=/srv\nEnvironmentFile=\nProtectHome=read-only\n"},
       {"", {}, "no", "read-only", {"/srv"}}},
      {"booleans: true is yes, off is no",
       {"[Service]\nProtectSystem=true\nProtectHome=off\n"},
       {"", {}, "yes", "no", {}}},
      {"other sections, comments and continued lines",
       {"[Install]\nReadWritePaths=/nope\n[Service]\n# ReadWritePaths=/comment\n; ProtectSystem=full\n"
        "ReadWritePaths=/a \\\n  /b\nExecStart=-@/opt/q/quendril-agent quendril-agent\n"},
       {"/opt/q/quendril-agent", {}, "no", "no", {"/a", "/b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Unit unit;
    // All files go into the same Unit, in the order systemd would read them. Applied in another
    // order, a drop-in's value could lose to that of the unit it overrides.
    for (const std::string& f : c.files) ApplyUnitFile(unit, f);
    // Compared field by field, so a failure names the setting that was misread.
    EXPECT_EQ(unit.execStart, c.want.execStart);
    EXPECT_EQ(unit.environmentFiles, c.want.environmentFiles);
    EXPECT_EQ(unit.protectSystem, c.want.protectSystem);
    EXPECT_EQ(unit.protectHome, c.want.protectHome);
    EXPECT_EQ(unit.readWritePaths, c.want.readWritePaths);
  }
}

TEST(UnitFileTest, SystemctlShowAsItPrintsTheUnit) {
  // Here a file's optional flag comes from ignore_errors and not from a dash, and the program's
  // path is the path= part inside the braces. EnvironmentFiles is printed once per file, so its
  // lines have to add up.
  const std::string shown =
      "LoadState=loaded\n"
      "ExecStart={ path=/usr/lib/quendril-agent/quendril-agent ; "
      "argv[]=/usr/lib/quendril-agent/quendril-agent ; "
      "ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }\n"
      "EnvironmentFiles=/etc/sysconfig/quendril-agent (ignore_errors=yes)\n"
      "EnvironmentFiles=/etc/agent.env (ignore_errors=no)\n"
      "ProtectSystem=strict\n"
      "ProtectHome=yes\n"
      "ReadWritePaths=/etc /srv -/usr/local/etc\n";
  auto unit = UnitFromShow(shown);
  ASSERT_TRUE(unit.has_value());
  EXPECT_EQ(*unit, (Unit{"/usr/lib/quendril-agent/quendril-agent",
                         {{"/etc/sysconfig/quendril-agent", true}, {"/etc/agent.env", false}},
                         "strict",
                         "yes",
                         {"/etc", "/srv", "/usr/local/etc"}}));
  // For a unit it cannot find, systemctl show still prints settings at their defaults. LoadState
  // therefore has to decide, or those defaults would pass for a unit without a sandbox.
  EXPECT_FALSE(UnitFromShow("LoadState=not-found\nProtectSystem=no\n").has_value());
  EXPECT_FALSE(UnitFromShow("LoadState=masked\n").has_value());
}

TEST(UnitFileTest, FilesFoundWhereSystemdLooksForThem) {
  // The temporary directory takes the place of the file system's root, so units installed on the
  // machine have no influence.
  testing::TempDir root;
  const std::string name = "quendril-agent.service";
  EXPECT_FALSE(UnitFromFiles(root.str(), name).has_value());
  testing::WriteFile(root / "lib/systemd/system" / name, "[Service]\nExecStart=/lib/one\nProtectHome=yes\n",
                     0644);
  // b.conf is written before a.conf, yet /a is expected first: drop-ins apply in the order of
  // their names, not of their creation.
  testing::WriteFile(root / "lib/systemd/system" / (name + ".d") / "b.conf", "[Service]\nReadWritePaths=/b\n",
                     0644);
  testing::WriteFile(root / "lib/systemd/system" / (name + ".d") / "a.conf", "[Service]\nReadWritePaths=/a\n",
                     0644);
  // The same drop-in's name in /etc takes the place of the packaged one.
  testing::WriteFile(root / "etc/systemd/system" / (name + ".d") / "b.conf",
                     "[Service]\nReadWritePaths=/etc-b\n", 0644);
  // Drop-ins from both directories are merged into one sequence: a.conf from lib, then b.conf and
  // override.conf from etc. They come after the unit itself, so ProtectHome goes from yes to
  // read-only.
  testing::WriteFile(root / "etc/systemd/system" / (name + ".d") / "override.conf",
                     "[Service]\nProtectHome=read-only\n", 0644);
  auto unit = UnitFromFiles(root.str(), name);
  ASSERT_TRUE(unit.has_value());
  EXPECT_EQ(unit->execStart, "/lib/one");
  // The packaged /b is missing because its file was replaced as a whole. Had both b.conf files
  // been applied, the list would hold three paths.
  EXPECT_EQ(unit->readWritePaths, (std::vector<std::string>{"/a", "/etc-b"}));
  EXPECT_EQ(unit->protectHome, "read-only");

  // A unit in /etc wins over the packaged one; a mask hides both.
  testing::WriteFile(root / "etc/systemd/system" / name, "[Service]\nExecStart=/etc/two\n", 0644);
  EXPECT_EQ(UnitFromFiles(root.str(), name)->execStart, "/etc/two");
  // Creating a symbolic link fails where a file already exists, so the unit has to go first.
  std::filesystem::remove(root / "etc/systemd/system" / name);
  // A link to /dev/null is how systemd masks a unit. The packaged unit is still in lib, but the
  // search must stop at the mask and not fall back to it.
  std::filesystem::create_symlink("/dev/null", root / "etc/systemd/system" / name);
  EXPECT_FALSE(UnitFromFiles(root.str(), name).has_value());
}

TEST(SandboxTest, WhichDirectoriesTheServiceCanWrite) {
  // The opening that the expected fixes share; the settings to change follow it.
  const std::string edit = "run \"systemctl edit quendril-agent\" and set ";
  struct Case {
    const char* system;
    const char* home;
    std::vector<std::string> writable;
    const char* dir;
    std::string want;  // "" when the service can write there
  };
  const std::vector<std::string> packaged = {"/etc", "/srv", "/var", "/opt"};
  // Paths are compared by whole components: /etcetera is not under /etc and /homeless is not under
  // /home, while a listed "/" covers everything. Under strict, /proc/sys counts as writable
  // without being listed. For a hidden home the fix names two settings, because ReadWritePaths
  // alone does not bring it back; with ProtectHome=read-only, ReadWritePaths is enough.
  const Case cases[] = {
      // ProtectSystem=strict: only what ReadWritePaths lists.
      {"strict", "yes", packaged, "/etc/ssl/private", ""},
      {"strict", "yes", packaged, "/var/lib/node_exporter/textfile_collector", ""},
      {"strict", "yes", packaged, "/usr/local/etc/haproxy",
       "read-only for the service (ProtectSystem=strict): " + edit +
           "ReadWritePaths=/usr/local/etc/haproxy in the override"},
      {"strict", "no", packaged, "/etcetera",
       "read-only for the service (ProtectSystem=strict): " + edit +
           "ReadWritePaths=/etcetera in the override"},
      {"strict", "no", {"/usr/local/etc"}, "/usr/local/etc/haproxy", ""},
      {"strict", "no", {}, "/proc/sys", ""},
      {"strict", "no", {"/"}, "/usr/local", ""},
      // full: /usr, /boot, /efi and /etc; yes: not /etc.
      {"full",
       "no",
       {},
       "/etc/nginx",
       "read-only for the service (ProtectSystem=full): " + edit +
           "ReadWritePaths=/etc/nginx in the override"},
      {"full", "no", {}, "/srv/www", ""},
      {"yes", "no", {}, "/etc/nginx", ""},
      {"yes",
       "no",
       {},
       "/usr/share/x",
       "read-only for the service (ProtectSystem=yes): " + edit +
           "ReadWritePaths=/usr/share/x in the override"},
      {"yes",
       "no",
       {},
       "/boot",
       "read-only for the service (ProtectSystem=yes): " + edit + "ReadWritePaths=/boot in the override"},
      {"no", "no", {}, "/usr/local/etc", ""},
      // ProtectHome: yes and tmpfs hide the homes whatever ReadWritePaths lists.
      {"strict",
       "yes",
       {"/home/www"},
       "/home/www",
       "hidden from the service (ProtectHome=yes): " + edit +
           "ProtectHome=read-only and ReadWritePaths=/home/www in the override"},
      {"no",
       "tmpfs",
       {},
       "/root/certs",
       "hidden from the service (ProtectHome=tmpfs): " + edit +
           "ProtectHome=read-only and ReadWritePaths=/root/certs in the override"},
      {"no",
       "yes",
       {},
       "/run/user/1000",
       "hidden from the service (ProtectHome=yes): " + edit +
           "ProtectHome=read-only and ReadWritePaths=/run/user/1000 in the override"},
      {"no", "yes", {}, "/homeless", ""},
      {"no",
       "read-only",
       {},
       "/home/www",
       "read-only for the service (ProtectHome=read-only): " + edit +
           "ReadWritePaths=/home/www in the override"},
      {"strict", "read-only", {"/home/www"}, "/home/www/tls", ""},
      {"strict",
       "no",
       {},
       "/home/www",
       "read-only for the service (ProtectSystem=strict): " + edit +
           "ReadWritePaths=/home/www in the override"},
  };
  for (const Case& c : cases) {
    // The cases have no names, so the two settings and the directory identify the one that fails.
    SCOPED_TRACE(std::string(c.system) + " " + c.home + " " + c.dir);
    // Only the three fields set here differ between cases; the program and the environment files
    // keep their defaults.
    Unit unit;
    unit.protectSystem = c.system;
    unit.protectHome = c.home;
    unit.readWritePaths = c.writable;
    // Compares the whole message, so the cause named in brackets is checked along with the fix.
    EXPECT_EQ(SandboxProblem(unit, c.dir), c.want);
  }
}

}  // namespace
}  // namespace quendril::check

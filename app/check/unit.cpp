#include "app/check/unit.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>

#include "app/config/env.hpp"
#include "app/paths/paths.hpp"
#include "app/utils/file/file.hpp"
#include "app/utils/print/print.hpp"
#include "app/utils/process/process.hpp"
#include "app/utils/self/self.hpp"

namespace quendril::check {
namespace {

namespace fs = std::filesystem;

std::string trimmed(std::string_view s) {
  const size_t start = s.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return "";
  return std::string(s.substr(start, s.find_last_not_of(" \t\r") - start + 1));
}

// systemd's spellings of a boolean, as the sandbox settings accept them.
std::optional<bool> boolean(std::string_view v) {
  for (std::string_view t : {"1", "yes", "y", "true", "t", "on"})
    if (v == t) return true;
  for (std::string_view f : {"0", "no", "n", "false", "f", "off"})
    if (v == f) return false;
  return std::nullopt;
}

// ProtectSystem and ProtectHome as one word: a boolean becomes "yes" or "no".
std::string mode(std::string_view v) {
  // A word that is no boolean, such as "strict" or "read-only", passes through unchanged, so
  // "true" and "1" compare equal to "yes" in SandboxProblem while the other modes keep their
  // names.
  if (auto b = boolean(v)) return *b ? "yes" : "no";
  return std::string(v);
}

// The words of a list setting, quotes taken off.
std::vector<std::string> words(std::string_view v) {
  // Quotes may open in the middle of a word and do not end it: a"b c"d is the single word ab cd. A
  // blank inside quotes belongs to the word.
  std::vector<std::string> out;
  std::string word;
  char quote = 0;
  bool inWord = false;
  for (char c : v) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      // Set at the opening quote already, so that an empty pair of quotes still counts as a word.
      inWord = true;
    } else if (c == ' ' || c == '\t') {
      if (inWord) out.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  // The last word has no blank after it to push it out.
  if (inWord) out.push_back(word);
  return out;
}

// A path of ReadWritePaths without its prefixes: "-" (ignored when missing)
// and "+" (inside RootDirectory, which the agent's unit does not set).
std::string bare(std::string path) {
  while (!path.empty() && (path[0] == '-' || path[0] == '+')) path.erase(0, 1);
  return path;
}

// The program of an ExecStart command line, its prefixes (@-:+!) taken off.
std::string program(std::string_view line) {
  // Split before the prefixes come off, so a quoted program path with blanks stays whole:
  // -"/opt/my app/run" --fast gives /opt/my app/run.
  std::vector<std::string> w = words(line);
  if (w.empty()) return "";
  std::string first = w[0];
  size_t at = first.find_first_not_of("@-:+!");
  return at == std::string::npos ? "" : first.substr(at);
}

// Expects key and value already trimmed. Lists grow with each assignment and empty on an empty
// one, while the single settings are overwritten, which is what lets a drop-in be applied on top
// of the unit. Keys not named here are ignored.
void set(Unit& unit, const std::string& key, const std::string& value) {
  if (key == "EnvironmentFile") {
    if (value.empty()) {
      unit.environmentFiles.clear();
    } else if (value[0] == '-') {
      // "-/etc/default/x" becomes the path /etc/default/x, marked optional.
      unit.environmentFiles.push_back({trimmed(value.substr(1)), true});
    } else {
      unit.environmentFiles.push_back({value, false});
    }
  } else if (key == "ReadWritePaths") {
    if (value.empty()) unit.readWritePaths.clear();
    // An empty value has no words, so after the clearing above nothing is added.
    for (const std::string& w : words(value)) unit.readWritePaths.push_back(bare(w));
  } else if (key == "ProtectSystem") {
    unit.protectSystem = value.empty() ? "no" : mode(value);
  } else if (key == "ProtectHome") {
    unit.protectHome = value.empty() ? "no" : mode(value);
  } else if (key == "ExecStart") {
    // An empty ExecStart= resets the list, as an override does before its own.
    unit.execStart = program(value);
  }
}

// Whether `path` is `dir` or lies under it.
bool under(const std::string& path, const std::string& dir) {
  // The root needs its own case: the test below looks for a slash right after `dir`, and "/"
  // already ends in one.
  if (dir == "/") return true;
  // The slash keeps whole path components apart: /etc/ssl is under /etc, /etcetera is not.
  return path == dir || (path.starts_with(dir) && path[dir.size()] == '/');
}

bool underAny(const std::string& path, std::initializer_list<const char*> dirs) {
  return std::any_of(dirs.begin(), dirs.end(), [&](const char* d) { return under(path, d); });
}

std::string fix(const std::string& settings) {
  // An override is a drop-in, so a ReadWritePaths set there adds to the unit's own list instead of
  // replacing it.
  return "run \"systemctl edit quendril-agent\" and set " + settings + " in the override";
}

}  // namespace

void ApplyUnitFile(Unit& unit, std::string_view text) {
  std::istringstream lines{std::string(text)};
  // Starts anew with each file: a drop-in needs its own [Service] header before its settings
  // count.
  bool service = false;
  std::string pending;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line ending in a backslash goes on on the next one.
    if (!line.empty() && line.back() == '\\') {
      // The backslash gives way to a blank, so words on both sides of the break stay apart.
      pending += line.substr(0, line.size() - 1) + " ";
      continue;
    }
    line = pending + line;
    pending.clear();
    const std::string t = trimmed(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      service = t == "[Service]";
      continue;
    }
    // Splits at the first equals sign; later ones belong to the value, as in ExecStart=/bin/x
    // --a=b.
    const size_t eq = t.find('=');
    if (!service || eq == std::string::npos) continue;
    set(unit, trimmed(t.substr(0, eq)), trimmed(t.substr(eq + 1)));
  }
}

std::optional<Unit> UnitFromShow(std::string_view text) {
  Unit unit;
  bool loaded = false;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = trimmed(line.substr(eq + 1));
    if (key == "LoadState") {
      // Stays false for a unit that is masked or not found, for which systemctl show still prints
      // properties.
      loaded = value == "loaded";
    } else if (key == "EnvironmentFiles" && !value.empty()) {
      // "PATH (ignore_errors=yes)"
      const size_t paren = value.rfind(" (ignore_errors=");
      // Without the suffix `paren` is npos: substr then takes the whole value and the file counts
      // as required.
      unit.environmentFiles.push_back(
          {value.substr(0, paren),
           paren != std::string::npos && value.find("=yes)", paren) != std::string::npos});
    } else if (key == "ExecStart") {
      // "{ path=/usr/lib/... ; argv[]=... ; ... }"
      const size_t at = value.find("path=");
      // For "{ path=/usr/bin/x ; ..." `at` is 2 and " ;" stands at 17, so 17 - 2 - 5 = 10
      // characters are taken from position 7. With no " ;" the length is huge and substr stops at
      // the end of the value.
      if (at != std::string::npos)
        unit.execStart = trimmed(value.substr(at + 5, value.find(" ;", at) - at - 5));
    } else if (key == "ReadWritePaths") {
      for (const std::string& w : words(value)) unit.readWritePaths.push_back(bare(w));
    } else if (key == "ProtectSystem" || key == "ProtectHome") {
      set(unit, key, value);
    }
  }
  if (!loaded) return std::nullopt;
  return unit;
}

std::optional<Unit> UnitFromFiles(const std::string& root, const std::string& name) {
  static const char* const kDirs[] = {"/etc/systemd/system", "/run/systemd/system",
                                      "/usr/local/lib/systemd/system", "/usr/lib/systemd/system",
                                      "/lib/systemd/system"};
  std::error_code ec;
  std::optional<Unit> unit;
  for (const char* dir : kDirs) {
    const fs::path file = fs::path(root + dir) / name;
    // Looks at the link itself, so a link whose target is missing still counts as present here.
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    // A mask is a link to /dev/null.
    if (fs::is_symlink(file, ec) && fs::read_symlink(file, ec) == "/dev/null") return std::nullopt;
    auto text = ReadWholeFile(file.string());
    // A file that cannot be read does not end the search; the next folder gets its turn.
    if (!text) continue;
    unit.emplace();
    ApplyUnitFile(*unit, *text);
    break;
  }
  if (!unit) return std::nullopt;
  std::map<std::string, fs::path> dropIns;  // by file name, the first folder's
  for (const char* dir : kDirs) {
    const fs::path d = fs::path(root + dir) / (name + ".d");
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      // emplace keeps the entry already there, so 10-a.conf from /etc hides one of that name from
      // /usr/lib, and the map's order sorts the names across all folders.
      if (it->path().extension() == ".conf") dropIns.emplace(it->path().filename().string(), it->path());
    }
    // A folder that does not exist sets `ec`, which skips the loop for it; that is no failure of
    // the lookup.
    ec.clear();
  }
  for (const auto& [file, path] : dropIns) {
    if (auto text = ReadWholeFile(path.string())) ApplyUnitFile(*unit, *text);
  }
  return unit;
}

std::optional<Unit> InstalledUnit() {
  struct stat st {};
  // This directory exists only where systemd is the running init; in a container or chroot without
  // it the unit files are read instead.
  if (::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode)) {
    process::Options options;
    options.timeout = std::chrono::seconds(20);
    process::Outcome shown =
        process::Run("systemctl",
                     {"show", kUnitName, "-p", "LoadState", "-p", "ExecStart", "-p", "EnvironmentFiles", "-p",
                      "ProtectSystem", "-p", "ProtectHome", "-p", "ReadWritePaths"},
                     options);
    // Once systemctl has answered, its answer stands, even when that is none; only a failed or
    // timed-out call falls back to the files.
    if (!shown.error) return UnitFromShow(shown.output);
  }
  return UnitFromFiles("");
}

bool RunsThisAgent(const Unit& unit) {
  auto exe = ExecutablePath(DeletedMark::Strip);
  if (!exe || unit.execStart.empty() || !PathUsable(unit.execStart)) return false;
  std::error_code ec;
  return fs::equivalent(unit.execStart, *exe, ec);
}

std::map<std::string, UnitSetting> UnitEnvironment(
    const Unit& unit, const std::function<void(bool stops, const std::string& what)>& trouble) {
  std::map<std::string, UnitSetting> out;
  for (const EnvironmentFile& f : unit.environmentFiles) {
    if (!PathUsable(f.path)) continue;
    if (f.optional && ::access(f.path.c_str(), F_OK) != 0 && errno == ENOENT) continue;
    auto text = ReadWholeFile(f.path);
    if (!text) {
      trouble(true, Escaped(text.error().Message()) + ": the service does not start without it");
      continue;
    }
    std::vector<config::Assignment> read;
    if (auto parsed = config::ParseEnv(*text, nullptr, &read); parsed) {
      read = std::move(*parsed);
    } else {
      trouble(false, Escaped(f.path) + ": " + Escaped(parsed.error().Message()) +
                         "; the lines after it are not checked");
    }
    for (const config::Assignment& a : read) {
      out[a.name] = {a.value, Escaped(f.path) + " line " + std::to_string(a.line)};
    }
  }
  return out;
}

// The order of the tests matters: a hidden home directory is reported even when it is listed, and
// only after that does a listed path lift the read-only rules.
std::string SandboxProblem(const Unit& unit, const std::string& dir) {
  const bool listed =
      std::any_of(unit.readWritePaths.begin(), unit.readWritePaths.end(),
                  [&](const std::string& p) { return !p.empty() && under(dir, paths::Clean(p)); });
  const std::string widen = fix("ReadWritePaths=" + dir);
  if (underAny(dir, {"/home", "/root", "/run/user"})) {
    // ReadWritePaths cannot reach into what ProtectHome hides.
    if (unit.protectHome == "yes" || unit.protectHome == "tmpfs") {
      return "hidden from the service (ProtectHome=" + unit.protectHome +
             "): " + fix("ProtectHome=read-only and ReadWritePaths=" + dir);
    }
    if (unit.protectHome == "read-only" && !listed)
      return "read-only for the service (ProtectHome=read-only): " + widen;
  }
  // With ProtectHome off, an unlisted home directory also gets past this point, since "strict"
  // makes it read-only too.
  if (listed) return "";
  const std::string& system = unit.protectSystem;
  // Each mode covers more than the one before. /usr/share is read-only from "yes" on, /etc/ssl
  // from "full" on, /var/lib only under "strict".
  const bool readOnly = (system == "strict" && !underAny(dir, {"/dev", "/proc", "/sys"})) ||
                        ((system == "full" || system == "yes") && underAny(dir, {"/usr", "/boot", "/efi"})) ||
                        (system == "full" && under(dir, "/etc"));
  if (readOnly) return "read-only for the service (ProtectSystem=" + system + "): " + widen;
  return "";
}

}  // namespace quendril::check

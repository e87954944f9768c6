#include "app/check/check.hpp"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string_view>

#include "app/api/heartbeat/heartbeat.hpp"
#include "app/check/probe.hpp"
#include "app/check/sandbox.hpp"
#include "app/config/env.hpp"
#include "app/config/settings.hpp"
#include "app/httpclient/client.hpp"
#include "app/httpclient/url.hpp"
#include "app/installers/kinds.hpp"
#include "app/installers/settings.hpp"
#include "app/manager/metrics.hpp"
#include "app/paths/paths.hpp"
#include "app/utils/file/file.hpp"
#include "app/utils/print/print.hpp"
#include "app/utils/process/process.hpp"
#include "app/utils/self/self.hpp"

namespace quendril::check {
namespace {

using installers::Setting;

std::string quoted(const std::string& text) { return "\"" + Escaped(text) + "\""; }

// Why the directory a destination file goes into cannot take it, or "".
// Relative paths are taken as the installers take them: from the working
// directory.
std::string directoryProblem(const std::string& file) {
  const std::string dir = paths::Dir(file);
  struct stat st {};
  // This comes before stat, because c_str() would end at the NUL byte and a shorter path would be
  // judged instead.
  if (!PathUsable(dir)) return "directory " + quoted(dir) + " holds a NUL byte";
  if (::stat(dir.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is a plain file, which for the operator comes to the
    // same thing: the directory is not there.
    if (errno == ENOENT || errno == ENOTDIR) return "directory " + Escaped(dir) + " does not exist";
    return "directory " + Escaped(dir) + ": " + ErrnoText(errno);
  }
  if (!S_ISDIR(st.st_mode)) return Escaped(dir) + " is not a directory";
  return "";
}

// A finding's line and the setting it is about ("" for none).
struct Line {
  std::string key, text;
};

// `at` is the file with its colon, `who` the record's name followed by ": ", or "".
void unknownKeys(std::vector<Line>& out, const std::string& at, const std::string& who,
                 const std::vector<config::Outline::Key>& keys) {
  for (const auto& k : keys) {
    out.push_back({"", at + std::to_string(k.line) + ": " + who + "unknown key " + quoted(k.name)});
  }
}

bool urlUsable(const std::string& url) {
  httpclient::URLHandle u(curl_url());
  if (!u || url.find('\0') != std::string::npos ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  const std::string scheme = httpclient::URLPart(u.get(), CURLUPART_SCHEME);
  return (scheme == "http" || scheme == "https") && !httpclient::URLPart(u.get(), CURLUPART_HOST).empty();
}

// What an answer other than 200 to the heartbeat means to an operator.
std::string serverProblem(const api::heartbeat::Answer& answer, const std::string& url) {
  const int code = answer.StatusCode;
  if (code == 401 || code == 403) return "token refused (" + std::to_string(code) + ")";
  std::string words = "the server answered " + Escaped(answer.Status) + " at " + Escaped(url) + "/heartbeat";
  // A 404 shows that some server was reached but has nothing at this path, so the hint points at
  // API_URL and not at the network or the token.
  if (code == 404) words += ": is API_URL the server's base URL?";
  return words;
}

// Prints the steps as they are taken (the heartbeat may take a while) and
// counts the problems.
class Report {
 public:
  void Ok(const std::string& text) { line("ok      ", text); }
  void Problem(const std::string& text) {
    ++problems_;
    said_.insert(text);
    line("problem ", text);
  }
  void Skipped(const std::string& text) { line("skipped ", text); }
  void Warning(const std::string& text) {
    said_.insert(text);
    line("warning ", text);
  }
  // Whether a problem or a warning has said `text` already.
  bool Said(const std::string& text) const { return said_.contains(text); }
  void Source(const std::string& text) { line("source  ", text); }
  int Finish() const {
    if (problems_ == 0) {
      Print("check: no problems\n");
      return 0;
    }
    Print("check: " + Counted(problems_, "problem") + "\n");
    return 1;
  }

 private:
  static void line(const char* tag, const std::string& text) { Print(tag + text + "\n"); }
  int problems_ = 0;
  std::set<std::string> said_;
};

// Whether running `name` would start a program, by the runner's own rules.
bool runnable(const std::string& name) {
  // A name with a slash is taken as a path and never searched for: "./reload.sh" is tested as a
  // file, "reload.sh" is looked up on PATH.
  if (name.find('/') != std::string::npos) return process::IsExecutableFile(name);
  return process::LookPath(name).has_value();
}

// What is wrong with a reload command run by `sh -c`: a problem when its
// program cannot be found, a warning when the shell's own syntax is in the way
// of telling, nothing when it will start.
struct Judged {
  // At most one of the two is filled; both empty means that there is nothing to report.
  std::string problem, warning;
};
Judged judgeCommand(const std::string& command) {
  // The shell runs these itself, so their absence from PATH is no problem.
  static const std::string_view kShellBuiltins[] = {":",    "true", "false", "echo", "printf",  "test", "[",
                                                    "exit", "cd",   "kill",  "exec", "command", "eval"};
  // One such character is enough to give up judging: "nginx -t && nginx -s reload" holds an
  // ampersand and gets the warning, even if nginx is installed.
  if (command.find_first_of("|&;<>()$`\\\"'*?[]{}~#\n") != std::string::npos) {
    return {"", "the shell command " + quoted(command) + " cannot be judged here; run it by hand once"};
  }
  const size_t start = command.find_first_not_of(" \t");
  // A command of blanks alone starts nothing, so there is nothing to look up.
  if (start == std::string::npos) return {};
  // Without a blank after the word, find_first_of returns npos and substr stops at the end of the
  // text. From "  systemctl reload nginx" start is 2 and the word is "systemctl".
  const std::string first = command.substr(start, command.find_first_of(" \t", start) - start);
  // In "A=1 nginx" the first word is an assignment and the program comes later, so looking up
  // "A=1" would report a program that nobody meant to run.
  if (first.find('=') != std::string::npos) {
    return {"", "the shell command " + quoted(command) + " cannot be judged here; run it by hand once"};
  }
  for (std::string_view b : kShellBuiltins) {
    if (first == b) return {};
  }
  if (!runnable(first)) {
    return {first.find('/') != std::string::npos ? Escaped(first) + " is not an executable file"
                                                 : Escaped(first) + " is not found on PATH",
            ""};
  }
  return {};
}

// Why a file whose content root acts on can be changed by someone else than
// root and the agent's own user, or "".
std::string writableByOthers(const std::string& path) {
  struct stat st {};
  // A path that cannot be examined gives no finding here; checkTargets reports a file that cannot
  // be read.
  if (::stat(path.c_str(), &st) != 0) return "";
  const std::string mode = fmt::format("mode {:04o}", st.st_mode & 07777);
  // The owner is judged before the mode, because an owner can change the mode at will.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "owned by uid " + std::to_string(st.st_uid);
  if ((st.st_mode & S_IWOTH) != 0) return "writable by anyone (" + mode + ")";
  // Group write is accepted for group 0 alone: mode 0664 with group 0 passes, with group 1000 it
  // gives "writable by group 1000 (mode 0664)".
  if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0) {
    return "writable by group " + std::to_string(st.st_gid) + " (" + mode + ")";
  }
  return "";
}

// Where each name is assigned in an environment file's text, read as the
// loader reads it: its lines, in order. Of a file that does not load, the
// assignments before the line at fault.
std::map<std::string, std::vector<int>> assignments(std::string_view text) {
  std::vector<config::Assignment> read;
  // On success the returned list replaces `read`; on failure `read` keeps what the parser stored
  // there before it stopped.
  if (auto parsed = config::ParseEnv(text, nullptr, &read); parsed) read = std::move(*parsed);
  std::map<std::string, std::vector<int>> lines;
  for (const config::Assignment& a : read) lines[a.name].push_back(a.line);
  return lines;
}

// A finding for each assignment of a name after its first.
std::vector<std::string> assignedAgain(const std::string& file,
                                       const std::map<std::string, std::vector<int>>& lines) {
  std::vector<std::string> out;
  for (const auto& [name, at] : lines) {
    for (size_t i = 1; i < at.size(); ++i) {
      out.push_back(Escaped(file) + ":" + std::to_string(at[i]) + ": " + name +
                    " is assigned again (first at line " + std::to_string(at[0]) +
                    "): the agent takes line " + std::to_string(at[0]) +
                    ", where a shell would take the last");
    }
  }
  return out;
}

// Where the settings the agent reads came from: the process environment, which
// wins, or the environment file.
struct Sources {
  // Kept as the operator's path, for messages; the file itself is opened under the agent's own
  // path.
  std::string envFile;
  std::set<std::string> inEnvironment;            // before the file was loaded
  std::map<std::string, std::vector<int>> lines;  // assignments in the file
  std::map<std::string, std::string> inUnit;      // "FILE line N" of a unit's environment file

  // Says where the value in force comes from, or "" for a name found nowhere. An assignment in the
  // environment file that was overridden is still mentioned as not used, since that is the line an
  // operator would otherwise edit in vain.
  std::string Of(const std::string& name) const {
    auto it = lines.find(name);
    // The unit's files are asked first: Run puts their values into the process environment, so
    // these names are in inEnvironment too and would otherwise be reported as coming from there.
    if (auto unit = inUnit.find(name); unit != inUnit.end()) {
      return unit->second + (it != lines.end() ? " (" + Escaped(envFile) + " line " +
                                                     std::to_string(it->second.front()) + " is not used)"
                                               : std::string());
    }
    if (inEnvironment.count(name) != 0) {
      return "the environment" + (it != lines.end() ? " (" + Escaped(envFile) + " line " +
                                                          std::to_string(it->second.front()) + " is not used)"
                                                    : std::string());
    }
    if (it != lines.end()) return Escaped(envFile) + " line " + std::to_string(it->second.front());
    return "";
  }
};

// The roots an HTTPS exchange trusted, and where their naming came from.
std::string trustedRoots(const config::Server& server, const Sources& sources) {
  std::string roots;
  for (const auto& [name, value] :
       {std::pair{config::kSSLCertFile, server.caFile}, std::pair{config::kSSLCertDir, server.caDir}}) {
    if (value.empty()) continue;
    roots +=
        (roots.empty() ? "" : ", ") + std::string(name) + "=" + Escaped(value) + " from " + sources.Of(name);
  }
  if (!roots.empty()) return roots;
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  std::string system = v->cainfo != nullptr ? v->cainfo : "";
  if (v->capath != nullptr) system += (system.empty() ? "" : ", ") + std::string(v->capath);
  return "the system's (" + Escaped(system.empty() ? "TLS library default" : system) + ")";
}

// Whether a failed exchange failed on TLS (libcurl's texts of its TLS errors).
bool tlsFailure(const std::string& message) {
  // The match is by exact case and only decides whether the trusted roots are added to the
  // message, so a wrong guess changes the wording and not the result.
  for (std::string_view word : {"SSL", "certificate", "TLS"}) {
    if (message.find(word) != std::string::npos) return true;
  }
  return false;
}

void checkEnvFile(Report& report, const Sources& sources) {
  struct stat st {};
  // Any permission bit for group or others counts: 0600 passes, 0640 is a problem.
  if (::stat(sources.envFile.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    report.Problem(
        Escaped(sources.envFile) + ": " +
        fmt::format("readable or writable by others than its owner (mode {:04o})", st.st_mode & 07777) +
        ": it holds the agent's token; chmod 600 it");
  }
  for (const std::string& p : assignedAgain(sources.envFile, sources.lines)) report.Problem(p);
}

void checkWritable(Report& report) {
  // The directory is checked as well as the file, because whoever can write to it can put another
  // file in its place, whatever the mode of the first.
  for (const std::string& path : {paths::Dir(paths::CertConfigYaml()), paths::CertConfigYaml()}) {
    if (std::string why = writableByOthers(path); !why.empty()) {
      report.Problem(Escaped(OperatorPath(path)) + ": " + why +
                     ": it names commands that the agent runs; only root and " +
                     "the agent's user may change it");
    }
  }
}

// A message that names a path under config/, naming it as the operator edits it.
std::string operatorText(std::string text) {
  const std::string config = paths::ConfigDir();
  // The slash in the search keeps a sibling such as "config-old" from matching. Only the first
  // occurrence is replaced, and the slash stays in the text.
  if (size_t at = text.find(config + "/"); at != std::string::npos) {
    text.replace(at, config.size(), OperatorPath(config));
  }
  return text;
}

// The two run in parallel: outline.certificates[i] holds the line numbers and unknown keys of
// config.Certificates[i], and its targets follow that entry's Installations in the same way.
struct Targets {
  config::CertificatesConfig config;
  config::Outline outline;
};

// Returns nothing only when the file cannot be read or parsed. Targets with problems are still
// returned, so that checkSandbox can judge their directories in the same run.
std::optional<Targets> checkTargets(Report& report) {
  const std::string file = paths::CertConfigYaml(), shown = OperatorPath(file);
  auto text = ReadWholeFile(file);
  if (!text) {
    report.Problem(Escaped(operatorText(text.error().Message())));
    return std::nullopt;
  }
  Targets read;
  auto targets = config::ParseCertificatesConfig(*text, &read.outline);
  if (!targets) {
    report.Problem(Escaped(shown) + ": " + Escaped(targets.error().Message()));
    return std::nullopt;
  }
  read.config = std::move(*targets);
  std::vector<std::string> warnings;
  std::vector<std::string> problems = TargetProblems(shown, read.config, read.outline, &warnings);
  for (const std::string& p : problems) report.Problem(p);
  for (const std::string& w : warnings) report.Warning(w);
  // Warnings do not hold back the ok line; only problems do.
  if (problems.empty()) {
    size_t count = 0;
    for (const auto& c : read.config.Certificates) count += c.Installations.size();
    report.Ok(Escaped(shown) + ": " +
              Counted(static_cast<long long>(read.config.Certificates.size()), "certificate") + ", " +
              Counted(static_cast<long long>(count), "target"));
  }
  return read;
}

// A directory as the service's mounts see it: links resolved as far as it exists.
std::string resolved(const std::string& dir) {
  // The target may not exist yet, so the existing part is resolved and the rest appended. If that
  // fails, the path is only tidied as text, and links in it stay unresolved.
  std::error_code ec;
  std::filesystem::path real = std::filesystem::weakly_canonical(dir, ec);
  return ec ? paths::Clean(dir) : real.string();
}

// The running agent writes its metrics file whole, beside the old one: its
// directory must exist and take new files. Logged once at info level by
// the agent, a missing one would otherwise go unseen.
void checkMetricsFile(Report& report, const std::string& setting) {
  const std::string file = manager::MetricsFile(setting);
  if (file.empty() || !PathUsable(file)) return;
  if (std::string why = directoryProblem(file); !why.empty()) {
    return report.Problem("METRICS_FILE: " + why + ": the agent cannot write " + Escaped(file));
  }
  if (::access(paths::Dir(file).c_str(), W_OK) != 0) {
    report.Problem("METRICS_FILE: directory " + Escaped(paths::Dir(file)) + ": " + ErrnoText(errno) +
                   ": the agent cannot write " + Escaped(file));
  }
}

// Every directory the service writes into, judged under its sandbox: each
// target's, the store's (where the backups are kept) and METRICS_FILE's.
// Gives the directories named (resolved).
std::set<std::string> checkSandbox(Report& report, const Unit& unit, const std::optional<Targets>& targets,
                                   const std::string& metricsSetting) {
  std::set<std::string> named;
  const auto judge = [&](const std::string& who, const std::string& dir) {
    if (!PathUsable(dir)) return;
    if (std::string why = SandboxProblem(unit, resolved(dir)); !why.empty()) {
      report.Problem(who + Escaped(dir) + " is " + why);
      named.insert(resolved(dir));
    }
  };
  if (targets) {
    const std::string at = Escaped(OperatorPath(paths::CertConfigYaml())) + ":";
    const auto& certs = targets->config.Certificates;
    for (size_t i = 0; i < certs.size() && i < targets->outline.certificates.size(); ++i) {
      const auto& where = targets->outline.certificates[i];
      for (size_t j = 0; j < certs[i].Installations.size() && j < where.targets.size(); ++j) {
        const config::Installation& t = certs[i].Installations[j];
        const installers::Kind* kind = installers::Find(t.Type);
        if (kind == nullptr) continue;
        const std::string name = t.ID.empty() ? "#" + std::to_string(j + 1) : Escaped(t.ID);
        const std::string target = at + std::to_string(where.targets[j].line) + ": certificate " +
                                   std::to_string(certs[i].ID) + ", target " + name + " (" + t.Type + "): ";
        for (const installers::Destination* d : installers::DestinationsOf(*kind, t)) {
          const std::string path = Setting(t, std::string(d->key));
          if (!path.empty()) judge(target + std::string(d->key) + ": directory ", paths::Dir(path));
        }
      }
    }
  }
  judge("the store: directory ", paths::Join({paths::BaseDir(), "data"}));
  if (const std::string file = manager::MetricsFile(metricsSetting); !file.empty())
    judge("METRICS_FILE: directory ", paths::Dir(file));
  return named;
}

// How long a probe in a transient unit may take: a test runs with the
// reload's limit, as in the service.
constexpr std::chrono::seconds kProbeLimit =
    std::chrono::duration_cast<std::chrono::seconds>(console::DefaultCommandTimeout) +
    std::chrono::seconds(20);

// The most findings that are looked into, each by up to a few dozen probes
// under loosened sandboxes (a hundred when two settings are in the way), and
// the time they may take together: the package's upgrade gives check 30 s.
constexpr size_t kMostDiagnosed = 3;
constexpr std::chrono::seconds kDiagnosing{20};

// Runs the `probe` command of `exe` (with `args`) in a transient unit under
// `sandbox`, and reads its answer.
Result<std::vector<Probed>> probeIn(const std::vector<Property>& sandbox, const std::string& exe,
                                    const std::vector<std::string>& args) {
  std::vector<std::string> command = {exe, "probe"};
  command.insert(command.end(), args.begin(), args.end());
  process::Options options;
  options.timeout = kProbeLimit + std::chrono::seconds(10);
  process::Outcome run = process::Run("systemd-run", RunArguments(sandbox, kProbeLimit, command), options);
  if (!run.error) {
    if (auto probed = Decode(run.output); probed) return probed;
  }
  std::string why =
      "systemd-run: " + (run.error ? run.error->Message() : "an answer not of the probe's form");
  if (std::string tail = OutputLine(run.output, 512); !tail.empty()) why += ": " + tail;
  return Fail(Error(why));
}

// Every target as the service meets it, probed where the service runs its
// programs: under systemd, in the unit's sandbox (a transient unit with its
// settings, `exe probe`); elsewhere in this process. What the sandbox alone
// keeps from the service (a finding or a failed test that this process does
// not see) is looked into, and the setting (or the two) that lets it pass
// named. A
// finding already said, or about a directory in `named` (which the sandbox's
// mounts already explained), is not said again.
void probeTargets(Report& report, const Targets& targets, const std::string& exe, bool inUnit,
                  const std::set<std::string>& named) {
  const std::string shown = OperatorPath(paths::CertConfigYaml());
  const auto here = [&](std::optional<TargetAt> only = std::nullopt) {
    return Probe(shown, targets.config, targets.outline, console::Execute, only);
  };
  std::optional<std::vector<Property>> sandbox;
  std::vector<Probed> probed;
  if (inUnit) {
    auto read = ServiceSandbox(kUnitName);
    auto answer = read ? probeIn(*read, exe, {}) : Result<std::vector<Probed>>(Fail(read.error()));
    if (answer) {
      sandbox = std::move(*read);
      probed = std::move(*answer);
      report.Ok(
          std::string("targets: probed in the service's sandbox (a transient unit with the settings of ") +
          kUnitName + ")");
    } else {
      report.Warning("targets: not probed in the service's sandbox (" + Escaped(answer.error().Message()) +
                     "); probed in this process instead");
    }
  }
  if (!sandbox) {
    probed = here();
    const bool tests = std::any_of(probed.begin(), probed.end(), [](const Probed& p) { return p.test; });
    if (!inUnit && tests)
      report.Ok("targets: tests run in this process: no systemd service runs this agent here");
  }

  // The directory of the destination a finding is about, resolved; "" when
  // it is about another setting.
  const auto destinationDir = [&](const Probed& p) -> std::string {
    const auto& certs = targets.config.Certificates;
    if (p.entry >= certs.size() || p.target >= certs[p.entry].Installations.size()) return "";
    const config::Installation& t = certs[p.entry].Installations[p.target];
    const installers::Kind* kind = installers::Find(t.Type);
    if (kind == nullptr) return "";
    for (const installers::Destination* d : installers::DestinationsOf(*kind, t)) {
      const std::string path = Setting(t, std::string(d->key));
      if (d->key == p.key && !path.empty() && PathUsable(path)) return resolved(paths::Dir(path));
    }
    return "";
  };
  size_t diagnosed = 0;
  const auto stop = std::chrono::steady_clock::now() + kDiagnosing;
  // What to set so that `gone` holds of the target's probe under a loosened sandbox.
  const auto diagnose = [&](const Probed& p, const std::vector<Loosening>& first,
                            const std::function<bool(const std::vector<Probed>&)>& gone) -> std::string {
    if (diagnosed++ == kMostDiagnosed || std::chrono::steady_clock::now() >= stop)
      return "; which setting is in the way was not looked into (check looks into " +
             std::to_string(kMostDiagnosed) + " at most)";
    const std::vector<std::string> at = {std::to_string(p.entry), std::to_string(p.target)};
    const std::vector<std::string> settings =
        Diagnose(*sandbox, first, [&](const std::vector<Property>& loose) {
          if (std::chrono::steady_clock::now() >= stop) return false;
          auto answer = probeIn(loose, exe, at);
          return answer && gone(*answer);
        });
    if (std::chrono::steady_clock::now() >= stop)
      return "; which setting is in the way was not found in check's time for it";
    if (settings.empty()) return "; no one or two settings of the sandbox allow it";
    std::string listed;
    for (size_t i = 0; i < settings.size(); ++i) listed += (i == 0 ? "" : " and ") + settings[i];
    return "; the sandbox allows it with " + listed + ": " + OverrideFix(settings);
  };
  const auto line = [](const Probed& p, const std::string& where) {
    return p.text + where + (p.why.empty() ? "" : ": " + p.why);
  };

  for (const Probed& p : probed) {
    if (!p.test) {
      if (report.Said(p.text)) continue;
      const std::string dir = destinationDir(p);
      if (!dir.empty() && named.contains(dir)) continue;
      if (!sandbox) {
        report.Problem(line(p, ""));
        continue;
      }
      // Seen only in the sandbox: what loosening makes the finding go; for a
      // directory, first the setting that makes it writable.
      std::vector<Loosening> first;
      if (!dir.empty()) {
        std::vector<Property> writable = *sandbox;
        writable.push_back({"ReadWritePaths", dir});
        first.push_back({"ReadWritePaths=" + dir, std::move(writable)});
      }
      report.Problem(
          line(p, p.why.empty() ? " (under the service's sandbox)" : " under the service's sandbox") +
          diagnose(p, first, [&](const std::vector<Probed>& again) {
            return std::none_of(again.begin(), again.end(),
                                [&](const Probed& q) { return q.text == p.text; });
          }));
      continue;
    }
    const std::string where = sandbox ? " under the service's sandbox" : "";
    switch (p.status) {
      case Probed::Status::Passed:
        report.Ok(p.text + where);
        break;
      case Probed::Status::Skipped:
        report.Skipped(p.text);
        break;
      case Probed::Status::Failed: {
        if (!sandbox) {
          report.Problem(line(p, ""));
          break;
        }
        const std::vector<Probed> outside = here(TargetAt{p.entry, p.target});
        const bool passesOutside = std::any_of(outside.begin(), outside.end(), [](const Probed& q) {
          return q.test && q.status == Probed::Status::Passed;
        });
        if (!passesOutside) {
          report.Problem(line(p, " under the service's sandbox and outside it"));
          break;
        }
        report.Problem(line(p, where) + "; it passes outside the sandbox" +
                       diagnose(p, {}, [](const std::vector<Probed>& again) {
                         return std::any_of(again.begin(), again.end(), [](const Probed& q) {
                           return q.test && q.status == Probed::Status::Passed;
                         });
                       }));
        break;
      }
      case Probed::Status::Problem:
        break;
    }
  }
}

}  // namespace

// Reports repeated assignments only; a text that does not parse yields those found before the
// parser stopped.
std::vector<std::string> EnvProblems(const std::string& file, std::string_view text) {
  return assignedAgain(file, assignments(text));
}

std::vector<Finding> TargetFindings(const std::string& file, const config::CertificatesConfig& targets,
                                    const config::Outline& outline, std::vector<std::string>* warnings) {
  std::vector<Finding> found;
  std::vector<Line> out;
  // The lines of `out` since the last call become findings about `about`.
  const auto take = [&](const Finding& about) {
    for (Line& line : out) {
      Finding f = about;
      f.text = std::move(line.text);
      f.key = std::move(line.key);
      found.push_back(std::move(f));
    }
    out.clear();
  };
  const std::string at = Escaped(file) + ":";
  unknownKeys(out, at, "", outline.unknown);
  take({});
  std::map<int64_t, int> firstLine;
  for (size_t i = 0; i < targets.Certificates.size() && i < outline.certificates.size(); ++i) {
    const config::CertificateConfig& entry = targets.Certificates[i];
    const config::Outline::Entry& where = outline.certificates[i];
    const std::string cert = "certificate " + std::to_string(entry.ID);
    auto [first, fresh] = firstLine.emplace(entry.ID, where.line);
    if (!fresh) {
      out.push_back({"", at + std::to_string(where.line) + ": " + cert + " is listed again (first at line " +
                             std::to_string(first->second) + "): this entry is never used"});
    }
    unknownKeys(out, at, cert + ": ", where.unknown);
    const Finding ofEntry{.scope = Finding::Scope::Certificate, .certificate = entry.ID, .used = fresh};
    take(ofEntry);
    for (size_t j = 0; j < entry.Installations.size() && j < where.targets.size(); ++j) {
      const config::Installation& t = entry.Installations[j];
      Finding ofTarget = ofEntry;
      ofTarget.scope = Finding::Scope::Target;
      ofTarget.target = t.ID;
      ofTarget.index = j;

      const config::Outline::Target& tw = where.targets[j];
      const std::string name = t.ID.empty() ? "#" + std::to_string(j + 1) : Escaped(t.ID);
      const std::string target = at + std::to_string(tw.line) + ": " + cert + ", target " + name;
      unknownKeys(out, at, cert + ", target " + name + ": ", tw.unknown);
      const installers::Kind* kind = installers::Find(t.Type);
      if (kind == nullptr) {
        out.push_back({"", target + ": " + (t.Type.empty() ? "no type" : "unknown type " + quoted(t.Type)) +
                               " (known: " + installers::KnownTypes() + ")"});
        take(ofTarget);
        continue;
      }
      const std::string typed = target + " (" + t.Type + "): ";
      for (const installers::Key* k : installers::Missing(*kind, t)) {
        std::string words = "missing " + std::string(k->name);
        if (!k->unless.empty()) words += " (or " + std::string(k->unless) + ")";
        out.push_back({std::string(k->name), typed + words});
      }
      for (const auto& [key, value] : t.Config) {
        const installers::Key* k = installers::KeyOf(*kind, key);
        if (k == nullptr) {
          out.push_back({key, typed + "unknown key " + quoted(key) + " in config"});
        } else if (k->problem != nullptr && !value.empty()) {
          if (std::string why = k->problem(value); !why.empty())
            out.push_back({key, typed + why + ", not " + quoted(value)});
        }
      }
      for (const installers::Destination* d : installers::DestinationsOf(*kind, t)) {
        const std::string key(d->key);
        const std::string path = Setting(t, key);
        if (path.empty()) continue;
        if (std::string why = directoryProblem(path); !why.empty())
          out.push_back({key, typed + key + ": " + why});
      }
      for (std::string_view program : kind->programs) {
        if (!runnable(std::string(program))) {
          out.push_back(
              {"", typed + std::string(program) + " is not found on PATH: this kind of target needs it"});
        }
      }
      for (const std::string_view name : {installers::keys::kReload, installers::keys::kTest}) {
        const std::string key(name);
        const std::string command = Setting(t, key);
        if (installers::KeyOf(*kind, key) == nullptr || command.empty()) continue;
        Judged judged = judgeCommand(command);
        if (!judged.problem.empty()) out.push_back({key, typed + key + ": " + judged.problem});
        // A test in the shell's syntax is judged by running it (Probe).
        if (!judged.warning.empty() && warnings != nullptr && name == installers::keys::kReload)
          warnings->push_back(typed + key + ": " + judged.warning);
      }
      take(ofTarget);
    }
  }
  return found;
}

std::vector<std::string> TargetProblems(const std::string& file, const config::CertificatesConfig& targets,
                                        const config::Outline& outline, std::vector<std::string>* warnings) {
  std::vector<std::string> out;
  for (Finding& f : TargetFindings(file, targets, outline, warnings)) out.push_back(std::move(f.text));
  return out;
}

std::vector<std::string> ProblemsOf(const std::vector<Finding>& findings, int64_t certId,
                                    std::string_view target) {
  std::vector<std::string> out;
  for (const Finding& f : findings) {
    if (f.scope == Finding::Scope::Target && f.used && f.certificate == certId && f.target == target)
      out.push_back(f.text);
  }
  return out;
}

// Turns a path under config/ into the one the operator edits when config is a symbolic link. With
// config linked to /etc/a, its .env is shown as /etc/a/.env.
std::string OperatorPath(const std::string& path) {
  const std::string config = paths::ConfigDir();
  if (path != config && !path.starts_with(config + "/")) return path;
  std::error_code ec;
  // Follows a single link and fails when config is a plain directory, in which case the path is
  // returned unchanged, as it is for a relative link.
  const std::filesystem::path target = std::filesystem::read_symlink(config, ec);
  if (ec || !target.is_absolute()) return path;
  return paths::Join({target.string(), std::string_view(path).substr(config.size())});
}

int Run(bool verbose) { return Run(verbose, InstalledUnit()); }

int Run(bool verbose, const std::optional<Unit>& installed) {
  Report report;
  const std::optional<Unit> unit = installed && RunsThisAgent(*installed) ? installed : std::nullopt;
  const std::string envFile = paths::Env();
  Sources sources{OperatorPath(envFile), {}, {}, {}};
  if (auto text = ReadWholeFile(envFile); text) sources.lines = assignments(*text);
  std::map<std::string, std::string> inUnit;
  if (unit) {
    report.Ok(std::string(kUnitName) + ": runs this agent; checked with its environment files and sandbox");
    const auto trouble = [&](bool stops, const std::string& what) {
      stops ? report.Problem(what) : report.Warning(what);
    };
    for (const auto& [name, setting] : UnitEnvironment(*unit, trouble)) {
      if (!PathUsable(setting.value)) continue;
      inUnit[name] = setting.value;
      sources.inUnit[name] = setting.from;
    }
  }
  // The environment the service starts with. Under its unit it has none of
  // this shell's settings, only the unit's; the rest of the shell's
  // environment is left, as the file's values may name it.
  const config::Environment shell = config::ProcessEnvironment();
  const config::Environment environment =
      !unit ? shell : config::Environment([&inUnit, shell](const char* name) -> const char* {
        if (auto it = inUnit.find(name); it != inUnit.end()) return it->second.c_str();
        for (const config::EnvSetting& setting : config::kEnvSettings) {
          if (std::string_view(setting.name) == name) return nullptr;
        }
        return shell(name);
      });
  for (const auto& [name, lines] : sources.lines) {
    if (environment(name.c_str()) != nullptr) sources.inEnvironment.insert(name);
  }
  for (const config::EnvSetting& setting : config::kEnvSettings) {
    if (environment(setting.name) != nullptr) sources.inEnvironment.insert(setting.name);
  }
  auto loaded = config::ReadSettings(envFile, environment);
  // Without the file, what the environment gives is still what the service would be left with.
  const config::Settings settings = loaded ? *loaded : config::Read(environment);
  // Programs are looked for as the service would look for them.
  process::SetSearchPath(settings.surroundings.path);
  bool serverReachable = false;
  if (!loaded) {
    report.Problem(Escaped(operatorText(loaded.error().Message())));
    report.Skipped("API_URL, API_TOKEN: not checked while the environment file does not load");
  } else {
    report.Ok(Escaped(sources.envFile) + ": loaded");
    const std::string& url = settings.server.url;
    if (url.empty()) {
      report.Problem("API_URL: not set");
    } else if (!urlUsable(url)) {
      report.Problem("API_URL: " + quoted(url) + " is not an http or https URL");
    } else {
      report.Ok("API_URL: " + Escaped(url));
      serverReachable = true;
    }
    if (settings.server.token.empty()) {
      report.Problem("API_TOKEN: not set");
    } else {
      report.Ok("API_TOKEN: set");
    }
    if (const std::string& level = settings.reporting.logLevel; !level.empty()) {
      if (LevelNamed(level)) {
        report.Ok("LOG_LEVEL: " + level);
      } else {
        report.Problem("LOG_LEVEL: " + quoted(level) + " is not " + std::string(kLevelNames) +
                       "; the agent would log at info");
      }
    }
  }
  checkEnvFile(report, sources);
  if (verbose) {
    for (const config::EnvSetting& setting : config::kEnvSettings) {
      if (std::string from = sources.Of(setting.name); !from.empty())
        report.Source(std::string(setting.name) + ": from " + from);
    }
  }
  checkWritable(report);
  const std::optional<Targets> targets = checkTargets(report);
  checkMetricsFile(report, settings.reporting.metricsFile);
  std::set<std::string> named;
  if (unit) named = checkSandbox(report, *unit, targets, settings.reporting.metricsFile);
  if (targets) probeTargets(report, *targets, unit ? unit->execStart : "", unit && SystemdRuns(), named);
  if (!serverReachable) {
    report.Skipped("server: not contacted without a usable API_URL");
  } else {
    httpclient::SetDefault(httpclient::New(settings.server));
    const std::string& url = settings.server.url;
    if (auto beat = api::heartbeat::Send(); !beat) {
      std::string problem = "server: " + Escaped(beat.error().Message());
      if (tlsFailure(beat.error().Message()))
        problem += " (trusted roots: " + trustedRoots(settings.server, sources) + ")";
      report.Problem(problem);
    } else if (beat->StatusCode != 200) {
      std::string problem = "server: " + serverProblem(*beat, url);
      // A token that the operator did not write in .env is hard to find.
      if (auto from = sources.inUnit.find(config::kAPIToken);
          from != sources.inUnit.end() && (beat->StatusCode == 401 || beat->StatusCode == 403)) {
        problem += " (API_TOKEN from " + from->second + ")";
      }
      report.Problem(problem);
    } else {
      report.Ok("server: heartbeat accepted at " + Escaped(url) + "/heartbeat");
    }
  }
  return report.Finish();
}

int StartCheck() {
  std::vector<std::string> problems;
  const std::string env = paths::Env();
  if (auto settings = config::ReadSettings(env, config::ProcessEnvironment()); !settings) {
    problems.push_back(operatorText(settings.error().Message()));
  } else {
    for (const auto& [name, value] : {std::pair{config::kAPIURL, settings->server.url},
                                      std::pair{config::kAPIToken, settings->server.token}}) {
      if (value.empty())
        problems.push_back(std::string(name) + " is not set: set it in " + OperatorPath(env));
    }
  }
  const std::string yaml = paths::CertConfigYaml();
  if (auto targets = config::LoadCertificatesConfig(yaml); !targets) {
    const std::string& why = targets.error().Message();
    problems.push_back(why.find(yaml) != std::string::npos ? operatorText(why)
                                                           : OperatorPath(yaml) + ": " + why);
  }
  for (const std::string& p : problems) PrintError("quendril-agent: not started: " + Escaped(p) + "\n");
  return problems.empty() ? 0 : 1;
}

}  // namespace quendril::check

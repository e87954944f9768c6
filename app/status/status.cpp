/*
 * Compares the stored certificate sets with the configuration and with the files on the host, and
 * reports the outcome as text, JSON, metrics or a monitoring plugin line. Gather collects
 * everything into one Findings value, sorted by ID; Healthy, Text, Json, Families and Plugin then
 * only turn that value into a verdict or output. A target's state is made in two steps:
 * TargetState judges its files, and Judged combines that with the last recorded installation. Run
 * ties this together: it loads the configuration, gathers, adds a configuration failure to the
 * problems, prints the chosen format and gives the exit status.
 */
#include "app/status/status.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include "app/config/certificates.hpp"
#include "app/installers/kinds.hpp"
#include "app/installers/settings.hpp"
#include "app/json/json.hpp"
#include "app/paths/paths.hpp"
#include "app/pki/pki.hpp"
#include "app/store/datafile.hpp"
#include "app/store/names.hpp"
#include "app/store/store.hpp"
#include "app/utils/file/file.hpp"
#include "app/utils/file/replace.hpp"
#include "app/utils/print/print.hpp"
#include "app/utils/utc/utc.hpp"

namespace quendril::status {
namespace {

namespace fs = std::filesystem;
using installers::Setting;

// A destination and what it must hold for the stored set: its bytes, or for
// content never made the same twice, the kind's judgement (`judged`).
struct Placed {
  std::string destination;
  // An error here means that the expected content could not be produced, which makes the target
  // "unknown". With `judged` set it is an empty string that is not compared.
  Result<std::string> content;
  // Null when the bytes are compared; otherwise a pointer to the kind's own destination, not owned
  // here.
  const installers::Destination* judged = nullptr;
};

// The files a target of a file-writing kind places on the host, or nothing
// when its state cannot be told from files: a kind that writes none, or a
// destination it needs left empty.
std::optional<std::vector<Placed>> placedFiles(const config::Installation& target,
                                               const store::StoreLocation& location) {
  const installers::Kind* kind = installers::Find(target.Type);
  if (kind == nullptr || kind->destinations.empty()) return std::nullopt;
  std::vector<Placed> placed;
  for (const installers::Destination* d : installers::DestinationsOf(*kind, target)) {
    const std::string path = Setting(target, std::string(d->key));
    if (path.empty()) {
      // An empty setting ends the judgement only when its key is known and required. An optional
      // destination left empty is skipped, so it cannot count as missing.
      const installers::Key* key = installers::KeyOf(*kind, d->key);
      if (key != nullptr && key->required) return std::nullopt;
      continue;
    }
    // The empty content given here is a success value, so the error check in TargetState passes
    // and the decision is left to installers::Holds.
    if (d->holds != nullptr) {
      placed.push_back({path, std::string(), d});
    } else {
      placed.push_back({path, installers::Expected(*d, location, target)});
    }
  }
  return placed;
}

// The entry an installation task takes for `id`: the first; later ones are never used.
const config::CertificateConfig* entryOf(const config::CertificatesConfig& targets, int64_t id) {
  // The pointer returned leads into `targets` and is valid only as long as that is. Null leaves
  // the certificate without targets in Gather.
  for (const auto& entry : targets.Certificates) {
    if (entry.ID == id) return &entry;
  }
  return nullptr;
}

std::optional<store::LastInstall> lastOf(const std::vector<store::TargetInstall>& records,
                                         const std::string& target) {
  // At is compared as text, which follows time only while the stamps share one fixed-width layout.
  // On equal stamps the later record in the list wins.
  std::optional<store::LastInstall> last;
  for (const auto& recorded : records) {
    // The newest, when records of several names hold the target (a common name that changed).
    if (recorded.Target == target && (!last || recorded.Last.At >= last->At)) last = recorded.Last;
  }
  return last;
}

// The configured certificates that have no stored set: a first installation
// that failed before anything was stored (the download, a pair no server can
// use) leaves at most the records of its targets, under the name the server
// gave, which is read back from data/installs.
void notStored(const config::CertificatesConfig& targets, Findings& found) {
  // Begins with the IDs that have a stored set, so this must run after Gather's directory loop;
  // further down it also takes up the IDs handled here, to catch repeated entries.
  std::set<int64_t> listed;
  for (const Stored& s : found.certificates) listed.insert(s.record.ID);
  // Spares reading the installs directory when there is nothing to add. An empty configuration
  // ends here too.
  if (std::all_of(targets.Certificates.begin(), targets.Certificates.end(),
                  [&](const config::CertificateConfig& entry) { return listed.contains(entry.ID); })) {
    return;
  }
  std::vector<std::string> recordNames;
  std::error_code ec;
  for (fs::directory_iterator it(store::InstallsDir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Cuts the five characters of ".json": "example.com_7.json" becomes "example.com_7", the form
    // NamesID and LastInstalls are given.
    if (name.ends_with(".json")) recordNames.push_back(name.substr(0, name.size() - 5));
  }
  // A directory that does not exist only means that no installation was recorded yet; other
  // failures are reported, and the names read so far are still used.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    found.problems.push_back(PathError("read", store::InstallsDir(), ec.value()).Message());
  }
  // A directory is listed in no particular order; sorting keeps the order of problems, and the
  // choice between equal stamps in lastOf, the same from run to run.
  std::sort(recordNames.begin(), recordNames.end());
  for (const auto& entry : targets.Certificates) {
    if (!listed.insert(entry.ID).second) continue;  // stored, or an entry of the same ID again
    Stored s;
    s.record.ID = entry.ID;
    s.record.Stored = false;
    std::vector<store::TargetInstall> records;
    for (const std::string& name : recordNames) {
      if (!store::NamesID(name, entry.ID)) continue;
      auto installs = store::LastInstalls(name);
      if (!installs) {
        // One unreadable record file is reported without giving up the others that belong to the
        // same ID.
        found.problems.push_back(installs.error().Message());
        continue;
      }
      records.insert(records.end(), installs->begin(), installs->end());
    }
    for (const auto& target : entry.Installations) {
      Target t{target.ID, target.Type, "", lastOf(records, target.ID)};
      // With no stored set there are no files to compare, so the record alone decides: none keeps
      // kNeverInstalled, a failed or interrupted one gives that state, and a successful one gives
      // kUnknown.
      t.State = Judged(kNeverInstalled, t.LastInstall);
      s.record.Targets.push_back(std::move(t));
    }
    found.certificates.push_back(std::move(s));
  }
}

// `now` to the next whole second: time left is counted in whole seconds from
// it (a nanosecond time point would wrap at a date after 2262), rounded down.
std::chrono::sys_seconds upToSecond(std::chrono::system_clock::time_point now) {
  // At 12:00:00.3 this gives 12:00:01. A certificate ending at 12:00:00 the next day then has
  // 23:59:59 left, which counts as 0 days, not 1.
  return std::chrono::ceil<std::chrono::seconds>(now);
}

bool lastFailed(const Target& t) {
  // An interrupted installation counts as failed even if its record says Ok; a target without a
  // record does not count as failed.
  return t.LastInstall && (!t.LastInstall->Ok || t.LastInstall->Interrupted);
}

// Gather and Plugin compare the result with the literals "matches", "does not match" and
// "missing", so their spelling must change in all three places together. Any other text is an
// error message.
std::string keyState(const store::StoreLocation& location, const std::string& certPem) {
  auto key = store::ReadDataFile(location.PrivateKeyFile);
  if (!key) return key.error().Code() == ENOENT ? "missing" : key.error().Message();
  auto matches = pki::KeyMatches(certPem, *key);
  if (!matches) return location.PrivateKeyFile + ": " + matches.error().Message();
  return *matches ? "matches" : "does not match";
}

}  // namespace

// The first destination that cannot be judged makes the whole target "unknown", whatever was found
// before it. The words returned are compared with kInstalled and kUnknown in Judged and
// TargetProblem, so they must stay equal to those constants.
std::string TargetState(const config::Installation& target, const store::StoreLocation& location) {
  auto placed = placedFiles(target, location);
  if (!placed) return "unknown";
  bool missing = false, differs = false;
  for (const Placed& p : *placed) {
    if (!p.content) return "unknown";
    auto held = file::ReadPlaced(p.destination, file::kReadPlacedLimit);
    // Only an absent file counts as missing. Another read error, such as denied permission, says
    // nothing about the content and so gives "unknown".
    if (!held && held.error().Code() == ENOENT) {
      missing = true;
    } else if (!held) {
      return "unknown";
    } else if (p.judged != nullptr) {
      auto same = installers::Holds(*p.judged, location, target, *held);
      if (!same) return "unknown";
      differs = differs || !*same;
    } else if (*held != *p.content) {
      differs = true;
    }
  }
  // Missing outranks differing: with one file absent and another changed, the target is "missing".
  if (missing) return "missing";
  return differs ? "differs" : "installed";
}

// Without a record the verdict on the files is returned as it is. A failed or interrupted
// installation replaces it, keeping of it only whether the files match, so "missing" with a failed
// record becomes kLastInstallFailed.
std::string Judged(std::string_view files, const std::optional<store::LastInstall>& last) {
  const bool match = files == kInstalled;
  // Tested before Ok, so an interrupted installation that is also marked as failed is shown as
  // interrupted.
  if (last && last->Interrupted) return std::string(match ? kMatchInterrupted : kInterrupted);
  if (last && !last->Ok) return std::string(match ? kMatchLastInstallFailed : kLastInstallFailed);
  // Recorded as a success with no stored set to compare with: the set was removed since.
  if (last && files == kNeverInstalled) return std::string(kUnknown);
  return std::string(files);
}

// kUnknown is no problem, because a kind that writes no files can reach no better state and would
// otherwise make each run unhealthy. The states for matching files with a failed or interrupted
// installation do count.
bool TargetProblem(std::string_view state) { return state != kInstalled && state != kUnknown; }

Findings Gather(const config::CertificatesConfig& targets, std::chrono::system_clock::time_point now) {
  Findings found;
  const fs::path root = store::CertificatesDir();
  std::error_code ec;
  std::vector<std::string> dirNames;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) dirNames.push_back(it->path().filename().string());
  }
  // No certificates directory means that nothing was stored yet, which is not an error.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    found.problems.push_back(PathError("read", root.string(), ec.value()).Message());
  }
  std::sort(dirNames.begin(), dirNames.end());
  for (const std::string& dirName : dirNames) {
    auto id = store::IdOf(dirName);
    // The directory is left out of the certificates, but its problem still makes Healthy false and
    // gives the plugin an unknown finding.
    if (!id) {
      found.problems.push_back((root / dirName).string() +
                               ": not a certificate directory (no _ID at the end)");
      continue;
    }
    const store::StoreLocation location = store::LocationOf(dirName);
    Stored s;
    s.dirName = dirName;
    s.record.ID = *id;
    auto pem = store::ReadDataFile(location.CertFile);
    // When the file cannot be read, `facts` takes over that error, so *pem is not touched. The
    // branches below test `pem` first, since a parse error needs the file's path put in front and
    // a read error is used as it is.
    auto facts = pem ? pki::ReadCertificate(*pem) : Result<pki::CertificateFacts>(Fail(pem.error()));
    if (!pem) {
      s.record.Error = pem.error().Message();
    } else if (!facts) {
      s.record.Error = location.CertFile + ": " + facts.error().Message();
    } else {
      s.record.CommonName = facts->CommonName;
      s.record.Serial = facts->Serial;
      s.record.NotAfter = FormatUTC(facts->NotAfter);
      // Rounding down, not towards zero, makes a negative count mean expired: one second past the
      // end is -1 day, where truncation would give 0 and look valid.
      s.record.DaysLeft = std::chrono::floor<std::chrono::days>(facts->NotAfter - upToSecond(now)).count();
      s.notAfter = facts->NotAfter;
      s.key = keyState(location, *pem);
      s.record.KeyMatches = s.key == "matches";
    }
    // Plugin skips certificates with an error because it reports them from this list; without this
    // line they would vanish from its answer.
    if (!s.record.Error.empty()) found.problems.push_back(s.record.Error);
    auto installs = store::LastInstalls(dirName);
    if (!installs) found.problems.push_back(installs.error().Message());
    // The same ID can have several directories, and each gets its own targets, compared with its
    // own stored files.
    if (const config::CertificateConfig* entry = entryOf(targets, *id)) {
      for (const auto& target : entry->Installations) {
        // If the records could not be read, the target is treated as one without a last
        // installation; the problem added above tells why.
        Target t{target.ID, target.Type, "",
                 lastOf(installs ? *installs : std::vector<store::TargetInstall>{}, target.ID)};
        // An unreadable certificate leaves nothing to compare the files with, so they are
        // "unknown", but a failed last installation still shows through Judged.
        t.State = Judged(s.record.Error.empty() ? TargetState(target, location) : "unknown", t.LastInstall);
        s.record.Targets.push_back(std::move(t));
      }
    }
    found.certificates.push_back(std::move(s));
  }
  // Must come after the loop, whose results it reads, and before the sort, since it appends at the
  // end.
  notStored(targets, found);
  std::sort(found.certificates.begin(), found.certificates.end(), [](const Stored& a, const Stored& b) {
    // The directory name settles the order where several directories share an ID.
    return std::pair(a.record.ID, a.dirName) < std::pair(b.record.ID, b.dirName);
  });
  return found;
}

// The limit itself is still healthy: with warnDays 30, 30 days left passes and 29 fails. An entry
// not stored or with an error is rejected before its DaysLeft is looked at, as Gather sets that
// only for a readable certificate.
bool Healthy(const Findings& findings, int64_t warnDays) {
  if (!findings.problems.empty()) return false;
  for (const Stored& s : findings.certificates) {
    const Certificate& c = s.record;
    if (c.NotStored() || !c.Error.empty() || c.DaysLeft < warnDays || !c.KeyMatches) return false;
    for (const Target& t : c.Targets) {
      if (TargetProblem(t.State) || lastFailed(t)) return false;
    }
  }
  return true;
}

std::string Text(const Findings& findings, int64_t warnDays) {
  if (findings.certificates.empty()) {
    return "no certificates stored under " + Escaped(store::CertificatesDir()) + "\n";
  }
  std::string out;
  for (const Stored& s : findings.certificates) {
    const Certificate& c = s.record;
    if (!out.empty()) out += "\n";
    if (c.NotStored()) {
      out += std::to_string(c.ID) + " (not stored)  " + std::string(kWarningSign) + "\n";
    } else if (!c.Error.empty()) {
      out += std::to_string(c.ID) + " (unreadable)\n";
      out += "  error    " + Escaped(c.Error) + "  " + std::string(kWarningSign) + "\n";
    } else {
      out += std::to_string(c.ID) + " " +
             (c.CommonName.empty() ? "(no common name)" : Escaped(c.CommonName)) + "\n";
      out += "  serial   " + c.Serial + "\n";
      // NotAfter is ours (written above), the date is shown as a person reads it.
      std::string date = c.NotAfter.substr(0, 10) + " " + c.NotAfter.substr(11, 8) + " UTC";
      // DaysLeft is rounded down, so a certificate that ended an hour ago has -1 and reads as one
      // day ago.
      if (c.DaysLeft < 0) {
        out += "  expired  " + date + ", " + Counted(-c.DaysLeft, "day") + " ago  " +
               std::string(kWarningSign) + "\n";
      } else {
        out += "  expires  " + date + ", " + Counted(c.DaysLeft, "day") + " left";
        if (c.DaysLeft < warnDays) {
          out += "  " + std::string(kWarningSign) + " under " + std::to_string(warnDays) + " days";
        }
        out += "\n";
      }
      out += "  key      " + Escaped(s.key) + "\n";
    }
    if (c.Targets.empty()) out += "  target   none configured for " + std::to_string(c.ID) + "\n";
    for (const Target& t : c.Targets) {
      out += "  target   " + Escaped(t.ID) + " (" + Escaped(t.Type) + "): " + t.State + "\n";
      if (!t.LastInstall) continue;
      const store::LastInstall& last = *t.LastInstall;
      // "2024-05-06T07:08:09Z" becomes "2024-05-06 07:08:09 UTC". The length test matters because
      // substr throws when its start lies beyond the end of a shorter text.
      std::string at = last.At.size() >= 19 ? last.At.substr(0, 10) + " " + last.At.substr(11, 8) + " UTC"
                                            : Escaped(last.At);
      // A task number takes precedence over the name in By; a record with neither is shown as
      // "restore".
      std::string by = last.TaskID != 0  ? "task " + std::to_string(last.TaskID)
                       : last.By.empty() ? std::string("restore")
                                         : Escaped(last.By);
      std::string outcome = last.Ok ? "ok" : "failed: " + Escaped(last.Message);
      if (last.Interrupted) outcome = "interrupted by a stop, " + outcome;
      out += "           last install " + at + " (" + by + ", " + std::to_string(last.DurationMs) +
             " ms): " + outcome + "\n";
      // The output is shown for failures only, so an interrupted installation marked Ok ends here
      // as well.
      if (last.Ok || last.Output.empty()) continue;
      // The output's own lines, each indented; control characters escaped within them.
      std::string_view rest = last.Output;
      // Without this a final line break would add an empty line: "a\nb\n" is to give the two lines
      // "a" and "b".
      if (rest.ends_with('\n')) rest.remove_suffix(1);
      for (;;) {
        // On the last line `nl` is npos, and substr then takes all that is left; the test for npos
        // must come before the prefix is removed.
        size_t nl = rest.find('\n');
        out += "             | " + Escaped(rest.substr(0, nl)) + "\n";
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
    }
  }
  return out;
}

std::string Json(const Findings& findings) {
  Report report;
  // Only the records go into the report. Problems that belong to no certificate, such as an
  // unreadable directory, are not in it; Run writes them to standard error.
  for (const Stored& s : findings.certificates) report.Certificates.push_back(s.record);
  return json::ForTerminal(json::Marshal(report)) + "\n";
}

// `now` should be the time given to Gather, as Run does, so that the seconds left agree with
// DaysLeft. All families are returned, even those without samples.
std::vector<metrics::Family> Families(const Findings& findings, std::chrono::system_clock::time_point now) {
  using metrics::Family;
  Family readable{"quendril_certificate_readable",
                  "Whether the stored certificate could be read (0: see status for the error).",
                  "gauge",
                  {}};
  Family expiry{"quendril_certificate_expiry_timestamp_seconds",
                "When the stored certificate expires, in seconds since the epoch.",
                "gauge",
                {}};
  Family left{
      "quendril_certificate_remaining_seconds",
      "Seconds until the stored certificate expires, when the metrics were made; negative once expired.",
      "gauge",
      {}};
  Family key{"quendril_certificate_key_matches",
             "Whether the stored private key belongs to the certificate.",
             "gauge",
             {}};
  Family state{"quendril_target_state",
               "The target's state: 1 for the state it is in, 0 for the others.",
               "gauge",
               {}};
  Family lastAt{"quendril_target_last_install_timestamp_seconds",
                "When the last installation into the target ended, in seconds since the epoch.",
                "gauge",
                {}};
  Family lastOk{"quendril_target_last_install_success",
                "Whether the last installation into the target succeeded.",
                "gauge",
                {}};
  Family lastTook{"quendril_target_last_install_duration_seconds",
                  "How long the last installation into the target took.",
                  "gauge",
                  {}};
  for (const Stored& s : findings.certificates) {
    const Certificate& c = s.record;
    const metrics::Labels certLabels = {{"id", std::to_string(c.ID)}, {"common_name", c.CommonName}};
    // A certificate that is not stored gets no sample here, neither 0 nor 1; its targets still
    // appear below.
    if (!c.NotStored()) readable.samples.push_back({certLabels, c.Error.empty() ? 1.0 : 0.0});
    if (c.Error.empty() && !c.NotStored()) {
      expiry.samples.push_back({certLabels, metrics::Seconds(s.notAfter)});
      left.samples.push_back({certLabels, static_cast<double>((s.notAfter - upToSecond(now)).count())});
      key.samples.push_back({certLabels, c.KeyMatches ? 1.0 : 0.0});
    }
    for (const Target& t : c.Targets) {
      metrics::Labels labels = certLabels;
      labels.push_back({"target", t.ID});
      labels.push_back({"type", t.Type});
      // Gives one sample per known state, with 1 for the current one. A state absent from
      // kTargetStates would show as 0 throughout, so a new state must be added there too.
      for (std::string_view name : kTargetStates) {
        metrics::Labels withState = labels;
        withState.push_back({"state", std::string(name)});
        state.samples.push_back({withState, t.State == name ? 1.0 : 0.0});
      }
      // A target is never left without an outcome, so that an alert on a
      // failed installation fires for one that never succeeded.
      const bool succeeded = t.LastInstall && t.LastInstall->Ok && !t.LastInstall->Interrupted;
      lastOk.samples.push_back({labels, succeeded ? 1.0 : 0.0});
      // The success sample above must stay before this line, or targets without a record would
      // lose it.
      if (!t.LastInstall) continue;
      // A stamp that cannot be parsed leaves out this one sample; the duration is still given.
      if (auto at = ParseUTC(t.LastInstall->At)) lastAt.samples.push_back({labels, metrics::Seconds(*at)});
      lastTook.samples.push_back({labels, static_cast<double>(t.LastInstall->DurationMs) / 1000.0});
    }
  }
  return {readable, expiry, left, key, state, lastAt, lastOk, lastTook};
}

namespace {

// The plugin states, and how bad each is: a state that is known to be
// critical outranks one that could not be read.
enum class State { Ok, Warning, Unknown, Critical };

// These are the exit codes monitoring plugins use. They do not follow the order of the enum, where
// Unknown stands below Critical, so a cast would give wrong codes.
int exitStatus(State s) {
  switch (s) {
    case State::Ok:
      return 0;
    case State::Warning:
      return 1;
    case State::Critical:
      return 2;
    case State::Unknown:
      break;
  }
  return 3;
}

std::string_view stateName(State s) {
  switch (s) {
    case State::Ok:
      return "OK";
    case State::Warning:
      return "WARNING";
    case State::Critical:
      return "CRITICAL";
    case State::Unknown:
      break;
  }
  return "UNKNOWN";
}

// Text from the files in the plugin's line: escaped, and without a "|", which
// would start the performance data.
std::string pluginText(std::string_view text) {
  std::string out;
  // The "|" is replaced after escaping, so the backslash of the replacement does not pass through
  // Escaped: "a|b" gives a\x7cb.
  for (char c : Escaped(text)) {
    if (c == '|') {
      out += "\\x7c";
    } else {
      out += c;
    }
  }
  return out;
}

// A performance data label: no "=", which ends it; in single quotes when it
// holds a blank or a quote, each quote written twice.
std::string perfLabel(std::string_view name) {
  std::string label;
  for (char c : pluginText(name)) {
    if (c == '=') {
      label += "\\x3d";
    } else if (c == '\'') {
      label += "''";
    } else {
      label += c;
    }
  }
  // The name o'neil_3 becomes 'o''neil_3', while a=b_3 becomes a\x3db_3 and needs no quotes. An
  // empty name gives a pair of quotes, so that a label is still there.
  if (label.find_first_of(" '") == std::string::npos && !label.empty()) return label;
  return "'" + label + "'";
}

// One finding for the plugin's line. `text` goes into the line unchanged, so whatever comes from
// files must have passed through pluginText before.
struct Said {
  State state;
  std::string text;
};

constexpr size_t kShownFindings = 5;

// What is wrong with a target, after its certificate's name.
std::string targetSaid(const Target& t) {
  const std::string target = ": target " + pluginText(t.ID) + " ";
  // Follows the order used in Judged, interrupted before failed. The state is used only when the
  // last installation does not explain the problem.
  if (t.LastInstall && t.LastInstall->Interrupted) return target + "installation interrupted by a stop";
  if (t.LastInstall && !t.LastInstall->Ok) return target + "last installation failed";
  return target + t.State;
}

}  // namespace

// Collects findings with their severity, sorts them worst first and builds the summary from the
// head of the list; the exit status is that of the first. Performance data is gathered on the
// side, for readable stored certificates.
PluginAnswer Plugin(const Findings& findings, int64_t warnDays, int64_t critDays) {
  std::vector<Said> said;
  std::string perf;
  const Stored* soonest = nullptr;
  for (const std::string& p : findings.problems) said.push_back({State::Unknown, pluginText(p)});
  for (const Stored& s : findings.certificates) {
    const Certificate& c = s.record;
    const std::string name =
        (c.CommonName.empty() ? "certificate" : pluginText(c.CommonName)) + " (" + std::to_string(c.ID) + ")";
    if (c.NotStored()) {
      // If the count has not grown after the targets, none of them explained the problem, and one
      // finding is added for the certificate itself. A certificate not stored is therefore
      // critical in either case.
      const size_t before = said.size();
      for (const Target& t : c.Targets) {
        if (TargetProblem(t.State) || lastFailed(t)) said.push_back({State::Critical, name + targetSaid(t)});
      }
      // Targets recorded as installed once, but no set to compare their files with.
      if (said.size() == before) {
        said.push_back({State::Critical, name + (c.Targets.empty() ? " never installed" : " not stored")});
      }
      continue;
    }
    if (!c.Error.empty()) continue;  // among the problems
    if (c.DaysLeft < 0) {
      said.push_back({State::Critical, name + " expired " + Counted(-c.DaysLeft, "day") + " ago"});
    } else if (c.DaysLeft < critDays || c.DaysLeft < warnDays) {
      said.push_back({c.DaysLeft < critDays ? State::Critical : State::Warning,
                      name + " expires in " + Counted(c.DaysLeft, "day")});
    }
    // A key known to be wrong or absent is critical; one that could not be read or compared is
    // only unknown.
    if (s.key == "does not match" || s.key == "missing") {
      said.push_back({State::Critical, name + ": key " + s.key});
    } else if (!c.KeyMatches) {
      said.push_back({State::Unknown, name + ": key " + pluginText(s.key)});
    }
    for (const Target& t : c.Targets) {
      if (TargetProblem(t.State) || lastFailed(t)) said.push_back({State::Critical, name + targetSaid(t)});
    }
    // On a tie the first stays, which is the one with the lower ID in Gather's order.
    if (soonest == nullptr || c.DaysLeft < soonest->record.DaysLeft) soonest = &s;
    // The label is the directory name, since several directories may share a common name. Twelve
    // days left gives example.com_7=12;30:;7: with limits 30 and 7, where "30:" is the plugin
    // range that alerts below 30.
    perf += (perf.empty() ? "" : " ") + perfLabel(s.dirName) + "=" + std::to_string(c.DaysLeft) + ";" +
            std::to_string(warnDays) + ":;" + std::to_string(critDays) + ":";
  }
  // Relies on the order of the State values. Being stable, it keeps findings of equal severity in
  // the order they were added, so the line does not change between runs.
  std::stable_sort(said.begin(), said.end(), [](const Said& a, const Said& b) { return a.state > b.state; });
  const State worst = said.empty() ? State::Ok : said.front().state;
  std::string summary;
  for (size_t i = 0; i < said.size() && i < kShownFindings; ++i)
    summary += (i == 0 ? "" : "; ") + said[i].text;
  // Of seven findings, five are spelled out, followed by "; and 2 more".
  if (said.size() > kShownFindings)
    summary += "; and " + std::to_string(said.size() - kShownFindings) + " more";
  // With no findings and no readable certificate there can be no entries at all, since one not
  // stored or unreadable would have left a finding.
  if (said.empty() && soonest == nullptr) summary = "no certificates stored";
  if (said.empty() && soonest != nullptr) {
    const Certificate& c = soonest->record;
    summary = Counted(static_cast<long long>(findings.certificates.size()), "certificate") +
              ", the first to expire " + (c.CommonName.empty() ? "certificate" : pluginText(c.CommonName)) +
              " (" + std::to_string(c.ID) + ") in " + Counted(c.DaysLeft, "day");
  }
  std::string line = "QUENDRIL " + std::string(stateName(worst)) + " - " + summary;
  if (!perf.empty()) line += " | " + perf;
  return {exitStatus(worst), line + "\n"};
}

int Run(const Options& options) {
  std::vector<std::string> problems;
  config::CertificatesConfig targets;
  if (auto loaded = config::LoadCertificatesConfig(paths::CertConfigYaml()); loaded) {
    targets = std::move(*loaded);
  } else {
    // A configuration that cannot be loaded does not stop the report: certificates are shown
    // without targets, and none is listed as not stored. The exit status still tells of the
    // failure, through the problems.
    problems.push_back(loaded.error().Message() + " (targets not shown)");
  }
  // Taken once, so that the days left and the metrics are counted from the same moment.
  const auto now = std::chrono::system_clock::now();
  Findings found = Gather(targets, now);
  // Must come before the formats, because Plugin and Healthy both judge by this list.
  found.problems.insert(found.problems.end(), problems.begin(), problems.end());
  switch (options.format) {
    case Options::Format::Nagios: {
      // The line says what could not be read; a plugin writes nothing else.
      const PluginAnswer answer = Plugin(found, options.warnDays, options.critDays);
      Print(answer.line);
      // Returns the plugin's own status, which has four values, and so bypasses the error lines
      // and the 0 or 1 below.
      return answer.status;
    }
    case Options::Format::Text:
      Print(Text(found, options.warnDays));
      break;
    case Options::Format::Json:
      Print(Json(found));
      break;
    case Options::Format::Prometheus:
      Print(metrics::Text(Families(found, now)));
      break;
  }
  // Problems go to standard error, so that JSON or metrics on standard output can still be parsed.
  for (const std::string& p : found.problems) PrintError("status: " + Escaped(p) + "\n");
  return Healthy(found, options.warnDays) ? 0 : 1;
}

}  // namespace quendril::status

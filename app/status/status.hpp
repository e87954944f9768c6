#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/types.hpp"
#include "app/json/fields.hpp"
#include "app/metrics/metrics.hpp"
#include "app/store/lastinstall.hpp"
#include "app/store/types.hpp"

// What the host holds: the certificates stored under data/, their keys, and
// whether each configured target holds the stored set. Read from the files
// alone; the management server is never asked.
namespace quendril::status {

// Days left under which a certificate is flagged, unless --warn-days says otherwise.
inline constexpr int64_t kRenewSoonDays = 14;
// Days left under which --nagios calls a certificate critical, unless --crit-days says otherwise.
inline constexpr int64_t kCriticalDays = 3;

// What the host's files say of a target (TargetState).
inline constexpr std::string_view kInstalled = "installed";
inline constexpr std::string_view kDiffers = "differs";
inline constexpr std::string_view kMissing = "missing";
inline constexpr std::string_view kUnknown = "unknown";
// What its last installation adds (Judged): none ever happened for a
// certificate not stored, or the last one failed or was cut by a stop.
inline constexpr std::string_view kNeverInstalled = "never installed";
inline constexpr std::string_view kLastInstallFailed = "last install failed";
inline constexpr std::string_view kInterrupted = "interrupted";
inline constexpr std::string_view kMatchLastInstallFailed = "files match, last install failed";
inline constexpr std::string_view kMatchInterrupted = "files match, interrupted";

// Every state a target can be shown in, in the order the metrics list them.
inline constexpr std::string_view kTargetStates[] = {
    kInstalled,       kDiffers,           kMissing,     kUnknown,
    kNeverInstalled,  kLastInstallFailed, kInterrupted, kMatchLastInstallFailed,
    kMatchInterrupted};

struct Target {
  std::string ID;
  std::string Type;
  // "installed": the destination files hold the stored set and the last
  // installation (when one is recorded) succeeded; "differs": they hold
  // something else; "missing": one of them does not exist; "unknown": it
  // cannot be told from the host's files (IIS, Exchange, an unknown type, an
  // incomplete configuration, a file that cannot be read). A failed or cut
  // last installation, or none for a certificate not stored, says so instead
  // (Judged).
  std::string State;
  std::optional<store::LastInstall> LastInstall;  // none before the first installation

  template <class Self, class Visit>
  static void Fields(Self& self, Visit&& visit) {
    visit("id", self.ID);
    visit("type", self.Type);
    visit("state", self.State);
    visit("last_install", self.LastInstall, json::OmitEmpty);
  }
};

struct Certificate {
  int64_t ID = 0;
  std::string CommonName;
  std::string Serial;
  std::string NotAfter;  // UTC, as 2027-03-16T05:04:00Z
  int64_t DaysLeft = 0;  // whole days to NotAfter, rounded down; negative once expired
  bool KeyMatches = false;
  std::vector<Target> Targets;
  std::string Error;  // why the stored certificate could not be read; the facts above are then empty
  // false for a configured certificate that has no stored set on this host
  // (its first installation failed or never came); the facts above are then
  // empty. None for a stored one.
  std::optional<bool> Stored;

  template <class Self, class Visit>
  static void Fields(Self& self, Visit&& visit) {
    visit("id", self.ID);
    visit("common_name", self.CommonName);
    visit("serial", self.Serial);
    visit("not_after", self.NotAfter);
    visit("days_left", self.DaysLeft);
    visit("key_matches", self.KeyMatches);
    visit("targets", self.Targets);
    visit("error", self.Error, json::OmitEmpty);
    visit("stored", self.Stored, json::OmitEmpty);
  }

  bool NotStored() const { return Stored == false; }
};

struct Report {
  std::vector<Certificate> Certificates;

  template <class Self, class Visit>
  static void Fields(Self& self, Visit&& visit) {
    visit("certificates", self.Certificates);
  }
};

// One stored certificate as Gather found it.
struct Stored {
  Certificate record;
  std::string dirName;  // under data/certificates
  std::string key;      // "matches", "does not match", "missing" or why it could not be read
  std::chrono::sys_seconds notAfter{};
};

struct Findings {
  std::vector<Stored> certificates;
  std::vector<std::string> problems;  // what could not be read, one line each, naming the file
};

// The state of one target for the stored set at `location`, from its files alone.
std::string TargetState(const config::Installation& target, const store::StoreLocation& location);

// The state shown for a target: what its files say (`files`; kNeverInstalled
// when the certificate is not stored), unless its last installation failed or
// was cut by a stop. Files that hold the stored set then say so beside it,
// since a reload that failed without rollback leaves them in place.
std::string Judged(std::string_view files, const std::optional<store::LastInstall>& last);

// Whether a target in `state` needs an operator: its files do not hold the
// stored set, or no installation into it ever succeeded, or the last failed.
bool TargetProblem(std::string_view state);

// Every certificate stored under data/certificates (the base directory's), in
// order of ID, with the targets that `targets` lists for its ID (the first
// entry of that ID, as an installation task takes it) and each target's last
// installation. A live set without a readable certificate is a problem and
// stays in, with its error. A certificate that `targets` lists and that is not
// stored stays in too (Stored false), its targets never installed or as their
// last installation left them.
Findings Gather(const config::CertificatesConfig& targets, std::chrono::system_clock::time_point now);

// Whether a monitoring check should fail on what was found: a certificate
// that could not be read, is configured but not stored, has expired or
// expires in fewer than `warnDays` days, a key that does not match, a target
// that differs or is missing, was never installed, or whose last installation
// failed or was cut, or anything else that could not be read.
bool Healthy(const Findings& findings, int64_t warnDays);

// The report for a terminal: a block per certificate, days left flagged under
// `warnDays`, each target's last installation (with the end of its output
// when it failed), texts from the files escaped.
std::string Text(const Findings& findings, int64_t warnDays = kRenewSoonDays);

// {"certificates":[…]} with the members above, and a line break; no control
// or bidi character raw (json::ForTerminal).
std::string Json(const Findings& findings);

// The findings as metrics: per certificate its expiry, the seconds left and
// whether its key matches (and whether it could be read); per target its
// state and its last installation's time, outcome and duration. Every target
// has an outcome: 0 until an installation into it succeeded.
std::vector<metrics::Family> Families(const Findings& findings, std::chrono::system_clock::time_point now);

// A monitoring plugin's answer: its exit status and its one line.
struct PluginAnswer {
  int status = 0;  // 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN
  std::string line;
};

// The findings as a monitoring plugin says them: "QUENDRIL STATE - summary |
// perfdata" and a line break. CRITICAL for a certificate that has expired or
// has fewer than `critDays` days left, a key that does not match or is missing,
// a target that differs, is missing or was never installed, a last
// installation that failed or was cut by a stop;
// otherwise UNKNOWN when something could not be read; otherwise WARNING for
// fewer than `warnDays` days left; otherwise OK. The summary names what is
// wrong, the worst first; the performance data has each readable
// certificate's days left, labelled by its directory under data/certificates.
PluginAnswer Plugin(const Findings& findings, int64_t warnDays = kRenewSoonDays,
                    int64_t critDays = kCriticalDays);

struct Options {
  enum class Format { Text, Json, Prometheus, Nagios };
  Format format = Format::Text;
  int64_t warnDays = kRenewSoonDays;
  int64_t critDays = kCriticalDays;  // read by the Nagios format alone
};

// The `status` command: prints the report in the chosen format on standard
// output and what could not be read on standard error. Gives the exit status:
// 0 when all is well, 1 when Healthy says otherwise; in the Nagios format,
// the one line alone and the plugin's status.
int Run(const Options& options);

}  // namespace quendril::status

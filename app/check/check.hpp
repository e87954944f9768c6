#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/check/unit.hpp"
#include "app/config/certificates.hpp"

// The configuration test an operator runs before starting the agent: both
// configuration files loaded as start-up loads them, every problem reported
// with its reason instead of only the first, and one heartbeat to prove the
// server's address, TLS and the token. It takes no task and writes nothing.
namespace quendril::check {

// What is wrong with an environment file's text beyond what loading refuses:
// a name assigned more than once (the agent takes the first, a shell the
// last). One line each, beginning with `file` and the line of the repeat; the
// file is read as the loader reads it, and of a file that does not load only
// the lines before the fault count.
std::vector<std::string> EnvProblems(const std::string& file, std::string_view text);

// What is wrong with the installation targets beyond what decoding refuses:
// keys that no record names, targets of an unknown type or without a required
// setting, settings that the target's type does not read, destination
// directories that do not exist, certificate IDs listed more than once,
// programs the kind runs that are not on PATH, a reload or test command whose
// program is not found, and the values the kind's keys refuse (an unknown
// owner or group, a mode that is no mode or opens a key to everyone, a
// password file others can read). One line each, beginning with `file` and the line of the entry
// concerned; texts from the file escaped. Reload commands in the shell's own
// syntax, which cannot be judged, go to `warnings` when it is given.
std::vector<std::string> TargetProblems(const std::string& file, const config::CertificatesConfig& targets,
                                        const config::Outline& outline,
                                        std::vector<std::string>* warnings = nullptr);

// One of those problems, with what it is about: the file as a whole (a key
// at its top), one certificate's entry (a key it does not take, its ID
// listed again) or one target of an entry.
struct Finding {
  enum class Scope { File, Certificate, Target };
  Scope scope = Scope::File;
  int64_t certificate = 0;  // the entry's ID, for Certificate and Target
  // Whether the entry is the one the agent uses for its ID: the first in the
  // file. The targets of a later entry with the same ID never run.
  bool used = false;
  std::string target{};  // the target's id as written, for Target ("" when it has none)
  size_t index = 0;      // the target's place in its entry's list, from 0, for Target
  std::string text{};    // the line, as TargetProblems gives it
  std::string key{};     // the setting of the target's config it is about, "" for none
};

// TargetProblems' findings, each with what it is about, in the same order.
std::vector<Finding> TargetFindings(const std::string& file, const config::CertificatesConfig& targets,
                                    const config::Outline& outline,
                                    std::vector<std::string>* warnings = nullptr);

// What is wrong with the configuration of target `target` (its id) of
// certificate `certId` among `findings`, as the agent uses it: the lines about
// that target in the entry the agent uses for the ID. None: it is sound, as
// far as `check` can tell. For `status` and the monitoring to show such a
// target as a problem until it is mended.
std::vector<std::string> ProblemsOf(const std::vector<Finding>& findings, int64_t certId,
                                    std::string_view target);

// The path an operator edits for a path under config/: where config/ is a
// link (the package's /usr/lib/quendril-agent/config to /etc/quendril-agent),
// through its target. Any other path comes back as it is.
std::string OperatorPath(const std::string& path);

// The `check` command for the base directory already set: prints one line per
// step ("ok", "problem", "warning" or "skipped", then the subject and the
// reason; with `verbose` also "source" lines that tell where each setting came
// from) and a last line with the number of problems. Also finds an environment
// file others can read, a name assigned twice in it, and targets'
// configuration that others than root and the agent's user can change. A TLS
// failure names the trusted roots. Gives the exit status: 0 when there is no
// problem, 1 otherwise.
// Where a systemd unit runs this executable (InstalledUnit), `check` looks
// at what the service runs with: the unit's environment files, read in its
// order and winning over .env as they do for the service (and the shell's
// own settings left out), and the sandbox, under which every target's
// directory, the store and METRICS_FILE's directory must be writable.
int Run(bool verbose = false);
int Run(bool verbose, const std::optional<Unit>& service);

// The packaged service's start-up check, run by systemd before the agent:
// whether .env loads, API_URL and API_TOKEN are set and certificates.yaml
// loads. Each failure is one line on standard error at error priority, the
// paths as the operator edits them; nothing is printed when all is well.
// Gives the exit status: 0, or 1 with any failure.
int StartCheck();

}  // namespace quendril::check

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/certificates.hpp"
#include "app/utils/console/console.hpp"
#include "app/utils/error/error.hpp"

// What the service meets when it runs a target's programs and writes its
// files, found without changing anything, in the context of the process that
// asks: each target's `test` run against the files installed now, its
// directories' writability, and what TargetFindings finds of its programs,
// owners, modes and password file, which depend on what the process sees.
// `check` asks it inside the service's sandbox (the `probe` command in a
// transient unit with the unit's settings) and, where no unit runs the agent,
// in its own process.
namespace quendril::check {

struct Probed {
  enum class Status { Problem, Passed, Failed, Skipped };
  Status status = Status::Problem;
  bool test = false;   // about the target's test (Passed, Failed or Skipped); else a finding (Problem)
  size_t entry = 0;    // the certificate's entry: its place in certificates.yaml's list, from 0
  size_t target = 0;   // the target's place in that entry's list, from 0
  std::string key{};   // the setting it is about ("" for none): a destination's key for its directory
  std::string text{};  // the line, texts from outside escaped
  // What happened, when the line is followed by it: a failed test's exit and
  // the tail of its output, the reason a directory cannot be written.
  std::string why{};
  bool operator==(const Probed&) const = default;
};

// One target, by its places.
struct TargetAt {
  size_t entry = 0, target = 0;
};

// Probes the targets of the entries the agent uses (the first for each ID)
// in `targets`, read from the file shown as `file` (its lines in `outline`),
// or only the target `only`; a test runs through `run` as the service runs it
// (console::Output::Unread). A test whose target lacks one of its files is
// not run: it would judge the files of an installation yet to come.
std::vector<Probed> Probe(const std::string& file, const config::CertificatesConfig& targets,
                          const config::Outline& outline, const console::Runner& run,
                          std::optional<TargetAt> only = std::nullopt);

// The findings as lines for the process that asked, and back. Decode refuses
// what Encode would not have written (a field missing, a control character,
// a line or a list beyond its bound): the asking process then says that the
// probe's answer could not be read.
std::string Encode(const std::vector<Probed>& probed);
Result<std::vector<Probed>> Decode(std::string_view text);

// The `probe` command: takes the search path from the settings and loads
// certificates.yaml as the service does, and prints Encode's lines for every
// target, or for the target at ENTRY TARGET (`args` after the word). Gives
// the exit status: 0, or 2 when certificates.yaml does not load or the
// arguments are not two places.
int RunProbe(const std::vector<std::string>& args);

}  // namespace quendril::check

#pragma once

#include <string>
#include <vector>

#include "app/config/certificates.hpp"

// The configuration test an operator runs before starting the agent: both
// configuration files loaded as start-up loads them, every problem reported
// with its reason instead of only the first, and one heartbeat to prove the
// server's address, TLS and the token. It takes no task and writes nothing.
namespace quendril::check {

// What is wrong with the installation targets beyond what decoding refuses:
// keys that no record names, targets of an unknown type or without a required
// setting, settings that the target's type does not read, destination
// directories that do not exist, certificate IDs listed more than once. One
// line each, beginning with `file` and the line of the entry concerned; texts
// from the file escaped.
std::vector<std::string> TargetProblems(const std::string& file, const config::CertificatesConfig& targets,
                                        const config::Outline& outline);

// The `check` command for the base directory already set: prints one line per
// step ("ok", "problem" or "skipped", then the subject and the reason) and a
// last line with the number of problems. Gives the exit status: 0 when there
// is no problem, 1 otherwise.
int Run();

}  // namespace quendril::check

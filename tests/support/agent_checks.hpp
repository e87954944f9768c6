#pragma once

// Small steps shared by the end-to-end tests that run the agent against
// servers that misbehave.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/e2e.hpp"

namespace quendril::testing {

// The number of lines of `text` that begin with `prefix`.
size_t CountLines(const std::string& text, const std::string& prefix);

// Waits until the agent has printed `count` lines that begin with `prefix`;
// gives the moment that was seen, or nothing at the timeout or once the agent
// has ended without them.
std::optional<std::chrono::steady_clock::time_point> WaitForLines(Agent& agent, const std::string& prefix,
                                                                  size_t count,
                                                                  std::chrono::milliseconds timeout);

// An agent started against `url` with the development server's token and
// `yaml` as its installation targets; `env` goes on top of the harness's.
std::unique_ptr<Agent> StartAgent(const std::string& url, const std::string& yaml = "certificates: []\n",
                                  const std::map<std::string, std::optional<std::string>>& env = {});

// One entry of certificates.yaml: an Apache-style target for the certificate
// that copies the certificate, chain and key into `dir` and runs `reload`.
std::string ApacheEntry(int64_t certId, const std::filesystem::path& dir, const std::string& reload);

// The status and error of a task report body, for comparing whole.
nlohmann::json ReportOutcome(const std::string& body);

// Runs each scenario in a thread of its own, all at once, and waits for them:
// the agent's pauses are real seconds, and independent scenarios need not add
// theirs up. A harness failure (an exception) fails the scenario it came from.
using Scenario = std::pair<const char*, std::function<void()>>;
void RunSideBySide(std::initializer_list<Scenario> scenarios);

// The subject of a CSR as openssl reads it, one "KEY=value" per attribute, in order.
std::vector<std::string> SubjectFields(const std::string& csr);

}  // namespace quendril::testing

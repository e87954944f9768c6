/*
 * Gives end-to-end tests the steps around a running agent: starting it with its configuration in
 * place, waiting for lines it prints, and reducing reports and certificate requests to values that
 * compare easily. StartAgent writes both configuration files before it starts the process.
 * WaitForLines then polls the output so far, counting with CountLines.
 */
#include "tests/support/agent_checks.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "tests/support/support.hpp"

namespace quendril::testing {

// A last line without a newline counts too, while a newline at the very end opens no further line:
// "ab\na" with prefix "a" gives 2.
size_t CountLines(const std::string& text, const std::string& prefix) {
  size_t count = 0;
  for (size_t at = 0; at < text.size();) {
    if (text.compare(at, prefix.size(), prefix) == 0) ++count;
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return count;
}

std::optional<std::chrono::steady_clock::time_point> WaitForLines(Agent& agent, const std::string& prefix,
                                                                  size_t count,
                                                                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (CountLines(agent.Stdout(), prefix) >= count) return std::chrono::steady_clock::now();
    // A timeout of zero only looks whether the agent has ended and does not hold up the polling.
    if (agent.Wait(0ms)) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

std::unique_ptr<Agent> StartAgent(const std::string& url, const std::string& yaml,
                                  const std::map<std::string, std::optional<std::string>>& env) {
  auto agent = std::make_unique<Agent>();
  agent->WriteEnv("API_URL=" + url + "\nAPI_TOKEN=agent-token\n");
  agent->WriteCertificatesYaml(yaml);
  agent->Start(env);
  return agent;
}

std::string ApacheEntry(int64_t certId, const std::filesystem::path& dir, const std::string& reload) {
  std::string quoted;
  // Inside single quotes YAML writes a quote as two, so echo 'a' becomes echo ''a''. Only the
  // reload command is treated this way; the paths go in unchanged.
  for (char c : reload) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return fmt::format(
      "  - id: {}\n    installations:\n      - id: web\n        type: apache\n"
      "        config:\n          cert_path: '{}'\n          chain_path: '{}'\n          key_path: '{}'\n"
      "          reload: '{}'\n",
      certId, (dir / "cert.pem").string(), (dir / "chain.pem").string(), (dir / "key.pem").string(), quoted);
}

nlohmann::json ReportOutcome(const std::string& body) {
  nlohmann::json j = nlohmann::json::parse(body);
  nlohmann::json out = {{"status", j["status"]}};
  // A missing report reads as null, on which contains() is false, so the result then holds the
  // status alone.
  if (j["report"].contains("error")) out["report"] = {{"error", j["report"]["error"]}};
  return out;
}

void RunSideBySide(std::initializer_list<Scenario> scenarios) {
  std::vector<std::thread> running;
  for (const auto& [name, body] : scenarios) {
    running.emplace_back([name = name, body = body] {
      // GoogleTest keeps traces per thread, so the name has to be set in here and not before the
      // thread starts.
      SCOPED_TRACE(name);
      const auto start = std::chrono::steady_clock::now();
      // An exception that left the thread's function would end the whole test program through
      // std::terminate.
      try {
        body();
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      const auto took = std::chrono::steady_clock::now() - start;
      const std::string line =
          fmt::format("[ scenario ] {}: {} ms\n", name,
                      std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
      // One call for the finished line keeps the lines of scenarios that end together from mixing.
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    });
  }
  for (auto& t : running) t.join();
}

std::vector<std::string> SubjectFields(const std::string& csr) {
  TempDir dir;
  WriteFile(dir / "request.csr", csr);
  // These options print each attribute on a line of its own, indented by four spaces, which the
  // loop below relies on. With -esc_msb, letters outside ASCII come out as UTF-8 and not as
  // escapes.
  ProgramResult run = RunProgram({"openssl", "req", "-in", (dir / "request.csr").string(), "-noout",
                                  "-subject", "-nameopt", "sep_multiline,sname,utf8,-esc_msb"});
  EXPECT_EQ(run.status, 0) << run.output;
  std::vector<std::string> fields;
  for (const std::string& line : SplitLines(run.output)) {
    if (line.starts_with("    ")) fields.push_back(line.substr(4));
  }
  return fields;
}

}  // namespace quendril::testing

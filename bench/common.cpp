/*
 * Looks up a process and its memory through /proc, prepares the server's seed and the agent's
 * configuration, and turns printed output and recorded requests into results. The seed and
 * configuration must be in place before the agent starts its polls; WaitForIdle then follows its
 * output until the queue is done, and ReceivedMs supplies the times that TasksPerSecond divides
 * by.
 */
#include "bench/common.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace quendril::bench {

namespace fs = std::filesystem;

pid_t FindProcess(const fs::path& exe) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    // The link cannot be read for a process that has just ended or that belongs to another user;
    // such entries are skipped. The comparison is exact, so `exe` must be absolute with its
    // symbolic links resolved.
    fs::path target = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && target == exe) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

long RssAnonKb(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the blanks after the 8-character key and stops at the unit: "RssAnon:  1234 kB"
    // gives 1234.
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  }
  return -1;
}

long AgentRssKb(testing::Agent& agent) {
  // When no process is found, the -1 leads to /proc/-1/status, which does not open, so the result
  // is -1 here too.
  long kb = RssAnonKb(FindProcess(agent.BaseDir() / "quendril-agent"));
  if (kb < 0) throw std::runtime_error("cannot read the agent's memory");
  return kb;
}

int Guarded(const char* name, int (*main)(int, char**), int argc, char** argv) {
  try {
    return main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}

std::string SeedTasks(int count, const std::string& type) {
  nlohmann::json tasks = nlohmann::json::array();
  for (int id = 1; id <= count; ++id) {
    tasks.push_back({{"id", id}, {"certificate_id", 1}, {"task_type", type}});
  }
  nlohmann::json seed = {{"certificates", {{{"id", 1}, {"common_name", "bench.example.test"}}}},
                         {"tasks", tasks}};
  return seed.dump();
}

void Configure(testing::Agent& agent, const testing::DevServer& server) {
  agent.WriteEnv(fmt::format("API_URL={}\nAPI_TOKEN={}\n", server.BaseUrl(), kToken));
  agent.WriteCertificatesYaml("certificates: []\n");
}

bool WaitForIdle(testing::Agent& agent, size_t tasks, std::chrono::milliseconds timeout) {
  return WaitForIdle([&] { return agent.Stdout(); },
                     [&] { return agent.Wait(std::chrono::milliseconds(0)).has_value(); }, tasks, timeout);
}

bool WaitForIdle(const std::function<std::string()>& output, const std::function<bool()>& ended, size_t tasks,
                 std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string out = output();
    std::string last;
    size_t seen = 0;
    // Only lines ended by a newline count; a line still being written waits for the next pass,
    // which scans the whole output again.
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
      std::string_view line(out.data() + at, end - at);
      if (line.starts_with("*** TASK ")) ++seen;
      if (line.find("eartbeat") == std::string_view::npos) last = line;
    }
    if (seen >= tasks && last == kIdleLine) return true;
    // Checked after the output, so even a zero timeout gets one look.
    if (std::chrono::steady_clock::now() >= deadline || ended()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::vector<int64_t> ReceivedMs(testing::DevServer& server, const std::string& pathRegex) {
  std::vector<int64_t> out;
  for (const auto& r : server.Requests(pathRegex)) out.push_back(r["received_unix_ms"].get<int64_t>());
  return out;
}

double TasksPerSecond(const std::vector<int64_t>& polls, int tasks) {
  if (tasks < 2 || polls.size() < static_cast<size_t>(tasks))
    throw std::runtime_error("too few polls recorded");
  // N polls span N - 1 intervals: three polls at 0, 100 and 200 ms give 2 / 0.2 = 10 tasks per
  // second. Later polls, such as the empty one, are ignored.
  double seconds = static_cast<double>(polls[tasks - 1] - polls[0]) / 1000.0;
  if (seconds <= 0) throw std::runtime_error("the polls took no measurable time: queue more tasks");
  return (tasks - 1) / seconds;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  // An even count averages the middle two: 1, 2, 3, 4 gives 2.5.
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace quendril::bench

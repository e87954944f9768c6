// A long run of the agent against the development server: many tasks back to
// back, then a look at what the agent kept.
//
//   --mode memory  the agent as built; its private memory (RssAnon) when idle
//                  after a warm-up and again after the long run must not grow.
//   --mode leaks   the agent under valgrind's memcheck; stopped by SIGTERM after
//                  the long run, valgrind's leak check at exit must find no
//                  block lost.

#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/common.hpp"

namespace quendril::bench {
namespace {

using namespace std::chrono_literals;
using testing::Agent;
using testing::DevServer;
namespace fs = std::filesystem;

constexpr const char* kReports = "/task/[0-9]+/report";

void Say(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void Queue(DevServer& server, int tasks) {
  for (int i = 0; i < tasks; ++i) server.AddTask(1, "NOOP");
}

// Waits until the agent has carried out `tasks` tasks in all and paused after
// an empty poll.
void AwaitIdle(Agent& agent, int tasks, std::chrono::milliseconds timeout) {
  if (!WaitForIdle(agent, static_cast<size_t>(tasks), timeout))
    throw std::runtime_error(
        fmt::format("the agent did not carry out {} tasks and go idle in time:\n{}", tasks, agent.Stderr()));
}

void CheckReports(DevServer& server, int tasks) {
  size_t got = server.Requests(kReports).size();
  if (got != static_cast<size_t>(tasks))
    throw std::runtime_error(fmt::format("the server has {} reports, not {}", got, tasks));
}

int Memory(int tasks, int warmup, long toleranceKb) {
  DevServer server;
  Agent agent;
  Configure(agent, server);
  agent.Start();
  AwaitIdle(agent, 0, 60s);
  long start = AgentRssKb(agent);
  Say(fmt::format("idle after start-up:                           RssAnon {} kB", start));

  // The warm-up takes in the first heartbeat too: its thread's first
  // allocations are a one-time cost, not growth.
  Queue(server, warmup);
  AwaitIdle(agent, warmup, 120s);
  if (!agent.WaitForOutput("Heartbeat sent successfully", 60s))
    throw std::runtime_error("no heartbeat went out:\n" + agent.Stdout().substr(0, 4000));
  long before = AgentRssKb(agent);
  Say(fmt::format("idle after {:>6} warm-up tasks and a heartbeat: RssAnon {} kB", warmup, before));

  auto began = std::chrono::steady_clock::now();
  Queue(server, tasks);
  long peak = before;
  while (!WaitForIdle(agent, static_cast<size_t>(warmup + tasks), 1s)) {
    peak = std::max(peak, AgentRssKb(agent));
    if (std::chrono::steady_clock::now() - began > 30min)
      throw std::runtime_error("the long run took too long");
  }
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  long after = AgentRssKb(agent);
  CheckReports(server, warmup + tasks);
  Say(fmt::format(
      "idle after {:>6} more tasks:                   RssAnon {} kB (peak while working {} kB; {:.0f} s)",
      tasks, after, peak, seconds));
  agent.Signal(SIGTERM);
  if (agent.Wait(10s) != 0) throw std::runtime_error("the agent did not stop cleanly");

  long growth = after - before;
  Say(fmt::format("growth over the long run: {} kB (allowed {} kB)", growth, toleranceKb));
  return growth <= toleranceKb ? 0 : 1;
}

// Valgrind's figure for one kind of leak, e.g. "definitely lost", in bytes; 0
// when the summary does not name it (as when nothing leaked at all).
long LostBytes(const std::string& log, const std::string& kind) {
  std::smatch m;
  std::regex re(kind + ": ([0-9,]+) bytes");
  if (!std::regex_search(log, m, re)) return 0;
  std::string digits = m[1];
  std::erase(digits, ',');
  return std::stol(digits);
}

int Leaks(int tasks, const fs::path& logFile) {
  DevServer server;
  testing::TempDir dir;
  // The agent finds its base directory from its own executable, so the real
  // binary sits in the base directory and the script in its place starts it
  // under valgrind.
  fs::path wrapper = dir / "under-valgrind";
  testing::WriteScript(wrapper,
                       fmt::format("exec valgrind --tool=memcheck --leak-check=full "
                                   "--show-leak-kinds=definite,indirect,possible "
                                   "--errors-for-leak-kinds=definite,indirect --num-callers=40 "
                                   "--log-file='{}' \"$(dirname \"$0\")/quendril-agent.real\" \"$@\"\n",
                                   fs::absolute(logFile).string()));
  Agent agent(wrapper);
  fs::copy_file(testing::AgentProgram(), agent.BaseDir() / "quendril-agent.real");
  Configure(agent, server);
  agent.Start();
  AwaitIdle(agent, 0, 180s);
  Say("agent started under valgrind");

  auto began = std::chrono::steady_clock::now();
  Queue(server, tasks);
  AwaitIdle(agent, tasks, 120min);
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  CheckReports(server, tasks);
  Say(fmt::format("{} tasks carried out in {:.0f} s", tasks, seconds));

  agent.Signal(SIGTERM);
  auto status = agent.Wait(10min);
  if (!status) throw std::runtime_error("the agent under valgrind did not stop");
  std::string log = testing::ReadFile(logFile);
  if (log.find("ERROR SUMMARY") == std::string::npos)
    throw std::runtime_error("valgrind wrote no summary to " + logFile.string());
  long definite = LostBytes(log, "definitely lost");
  long indirect = LostBytes(log, "indirectly lost");
  long possible = LostBytes(log, "possibly lost");
  Say(fmt::format(
      "exit status {}; definitely lost {} bytes, indirectly lost {} bytes, possibly lost {} bytes "
      "(valgrind log: {})",
      *status, definite, indirect, possible, logFile.string()));
  return *status == 0 && definite == 0 && indirect == 0 ? 0 : 1;
}

int Main(int argc, char** argv) {
  std::string mode = "memory";
  int tasks = 10000, warmup = 200;
  long toleranceKb = 64;
  fs::path logFile = "soak-valgrind.log";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--mode") {
      mode = value;
    } else if (flag == "--tasks") {
      tasks = std::atoi(value.c_str());
    } else if (flag == "--warmup") {
      warmup = std::atoi(value.c_str());
    } else if (flag == "--tolerance-kb") {
      toleranceKb = std::atol(value.c_str());
    } else if (flag == "--log") {
      logFile = value;
    } else {
      throw std::runtime_error("unknown flag " + flag);
    }
  }
  if (tasks < 1 || warmup < 1) throw std::runtime_error("--tasks and --warmup must be 1 or more");
  if (mode == "memory") return Memory(tasks, warmup, toleranceKb);
  if (mode == "leaks") return Leaks(tasks, logFile);
  throw std::runtime_error("--mode is memory or leaks");
}

}  // namespace
}  // namespace quendril::bench

int main(int argc, char** argv) {
  return quendril::bench::Guarded("soak", quendril::bench::Main, argc, argv);
}

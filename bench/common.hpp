#pragma once

// What the benchmark and the soak share: they drive the built agent against the
// development server through the end-to-end harness and look at the agent
// process from outside.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/e2e.hpp"

namespace quendril::bench {

// The agent token that the development server accepts by default.
inline constexpr const char* kToken = "agent-token";

// The running process whose executable is `exe`, or -1.
pid_t FindProcess(const std::filesystem::path& exe);

// The process's private memory (RssAnon of /proc/PID/status) in kB, or -1.
long RssAnonKb(pid_t pid);

// The agent's private memory in kB; throws when it cannot be read.
long AgentRssKb(testing::Agent& agent);

// Runs a program's main, turning an escaped exception into a line on standard
// error and exit status 1.
int Guarded(const char* name, int (*main)(int, char**), int argc, char** argv);

// The agent's report of a task of type NOOP, which it runs no handler for.
inline constexpr const char* kNoopReport =
    R"({"status":"failed","report":{"error":"unsupported task type: NOOP"}})";

// A seed for the development server: `count` queued tasks of `type` for
// certificate 1, with the ids 1 to count.
std::string SeedTasks(int count, const std::string& type);

// Points the agent at the server and gives it no installation targets.
void Configure(testing::Agent& agent, const testing::DevServer& server);

// The line the agent prints when it found no task and pauses.
inline constexpr const char* kIdleLine = "No tasks available (20s)";

// Waits until the agent has printed the line of at least `tasks` tasks and is
// pausing after an empty poll: its latest line, the heartbeat's aside, is
// kIdleLine, so the last task's report is out. Reads the agent's output rather
// than asking the server, whose waiting call slows it down as its record of
// requests grows. False at the timeout or when the agent ended.
bool WaitForIdle(testing::Agent& agent, size_t tasks, std::chrono::milliseconds timeout);

// The same for any program that prints the agent's task and pause lines:
// `output` gives what it has printed so far, `ended` whether it has ended.
bool WaitForIdle(const std::function<std::string()>& output, const std::function<bool()>& ended, size_t tasks,
                 std::chrono::milliseconds timeout);

// When the server received each request whose path matches, in order of
// arrival, in milliseconds of the server's clock.
std::vector<int64_t> ReceivedMs(testing::DevServer& server, const std::string& pathRegex);

// Carried-out tasks per second, from the moments the server received the first
// and the last of `tasks` consecutive polls that each handed out a task.
double TasksPerSecond(const std::vector<int64_t>& polls, int tasks);

double Median(std::vector<double> values);

}  // namespace quendril::bench

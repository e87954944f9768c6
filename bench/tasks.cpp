// Throughput and idle memory of the agent against the development server.
//
// Tasks of a type the agent does not handle cost it one poll and one report
// each, so a queue of them measures the task loop and the client alone. The
// same two requests made over one reused connection, by one curl process and
// by a bare libcurl loop, show what the server and the machine allow. Each
// figure is the median of several runs: the machine is shared and noisy.

#include <curl/curl.h>
#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "bench/common.hpp"

namespace quendril::bench {
namespace {

using namespace std::chrono_literals;
using testing::Agent;
using testing::DevServer;

struct AgentRun {
  double tasksPerSecond = 0;
  long rssAfterTasksKb = 0;  // idle again after the queue ran dry
  long rssStartKb = 0;       // idle after start-up and its first poll
};

long IdleRss(Agent& agent, int tasks) {
  if (!WaitForIdle(agent, static_cast<size_t>(tasks), 600s))
    throw std::runtime_error("the agent did not carry out the tasks and go idle:\n" +
                             agent.Stdout().substr(0, 4000) + agent.Stderr());
  return AgentRssKb(agent);
}

AgentRun RunAgent(int tasks) {
  AgentRun run;
  DevServer server({.seed = SeedTasks(tasks, "NOOP")});
  {
    Agent agent;
    Configure(agent, server);
    agent.Start();
    run.rssAfterTasksKb = IdleRss(agent, tasks);
    agent.Signal(SIGTERM);
    if (agent.Wait(10s) != 0) throw std::runtime_error("the agent did not stop cleanly");
    if (server.Requests("/task/[0-9]+/report").size() != static_cast<size_t>(tasks))
      throw std::runtime_error("the agent's reports did not all arrive");
    run.tasksPerSecond = TasksPerSecond(ReceivedMs(server, "/get-task"), tasks);
  }
  // The queue is empty now: a fresh agent goes idle right after its first poll.
  Agent fresh;
  Configure(fresh, server);
  fresh.Start();
  run.rssStartKb = IdleRss(fresh, 0);
  fresh.Signal(SIGTERM);
  fresh.Wait(10s);
  return run;
}

struct CurlRun {
  double tasksPerSecond = 0;
  int connections = 0;
};

// One curl process makes every poll and report, in the agent's order, with the
// agent's headers; --next between them keeps the connection.
CurlRun RunCurl(int tasks) {
  DevServer server({.seed = SeedTasks(tasks, "NOOP")});
  testing::TempDir dir;
  std::ofstream config(dir / "curl.config");
  auto common = [&] {
    config << "header = \"Content-Type: application/json\"\n"
           << "header = \"X-QD-AGENT-TOKEN: " << kToken << "\"\n"
           << "header = \"Accept: application/json\"\n"
           << "noproxy = \"*\"\n"
           << "output = \"/dev/null\"\n"
           << "write-out = \"%{num_connects}\\n\"\n";
  };
  std::string escapedBody;
  for (char c : std::string(kNoopReport)) {
    if (c == '"' || c == '\\') escapedBody += '\\';
    escapedBody += c;
  }
  for (int id = 1; id <= tasks; ++id) {
    if (id > 1) config << "next\n";
    config << "url = \"" << server.BaseUrl() << "/get-task\"\n";
    common();
    config << "next\n"
           << "url = \"" << server.BaseUrl() << "/task/" << id << "/report\"\n"
           << "data-raw = \"" << escapedBody << "\"\n";
    common();
  }
  config.close();
  auto result = testing::RunProgram(
      {"curl", "--silent", "--show-error", "--config", (dir / "curl.config").string()}, 600s);
  if (result.status != 0) throw std::runtime_error("curl failed: " + result.output);
  CurlRun run;
  for (size_t at = 0; at < result.output.size();) {
    size_t end = result.output.find('\n', at);
    if (end == std::string::npos) break;
    run.connections += std::atoi(result.output.substr(at, end - at).c_str());
    at = end + 1;
  }
  auto reports = server.Requests("/task/[0-9]+/report");
  if (reports.size() != static_cast<size_t>(tasks) || reports.back()["status"] != 200)
    throw std::runtime_error("curl's reports did not all arrive");
  run.tasksPerSecond = TasksPerSecond(ReceivedMs(server, "/get-task"), tasks);
  return run;
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// The tightest floor: one libcurl handle, kept for every poll and report.
double RunLibcurl(int tasks) {
  DevServer server({.seed = SeedTasks(tasks, "NOOP")});
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  const std::string lines[] = {"Content-Type: application/json", std::string("X-QD-AGENT-TOKEN: ") + kToken,
                               "Accept: application/json"};
  for (const std::string& h : lines) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  const std::string getTask = server.BaseUrl() + "/get-task";
  bool ok = true;
  for (int id = 1; id <= tasks && ok; ++id) {
    curl_easy_setopt(curl, CURLOPT_URL, getTask.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    long code = 0;
    ok = curl_easy_perform(curl) == CURLE_OK &&
         curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200;
    std::string report = fmt::format("{}/task/{}/report", server.BaseUrl(), id);
    curl_easy_setopt(curl, CURLOPT_URL, report.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, kNoopReport);
    ok = ok && curl_easy_perform(curl) == CURLE_OK &&
         curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (!ok) throw std::runtime_error("an exchange of the libcurl loop failed");
  return TasksPerSecond(ReceivedMs(server, "/get-task"), tasks);
}

int Main(int argc, char** argv) {
  int tasks = 5000, runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--tasks") {
      tasks = std::atoi(argv[i + 1]);
    } else if (flag == "--runs") {
      runs = std::atoi(argv[i + 1]);
    } else {
      throw std::runtime_error("unknown flag " + flag + " (use --tasks N --runs R)");
    }
  }
  if (tasks < 2 || runs < 1) throw std::runtime_error("need --tasks of 2 or more and --runs of 1 or more");

  std::vector<double> agentRate, curlRate, loopRate, ratio, rssStart, rssAfter;
  for (int run = 1; run <= runs; ++run) {
    AgentRun a = RunAgent(tasks);
    CurlRun c = RunCurl(tasks);
    double loop = RunLibcurl(tasks);
    agentRate.push_back(a.tasksPerSecond);
    curlRate.push_back(c.tasksPerSecond);
    loopRate.push_back(loop);
    ratio.push_back(a.tasksPerSecond / loop);
    rssStart.push_back(static_cast<double>(a.rssStartKb));
    rssAfter.push_back(static_cast<double>(a.rssAfterTasksKb));
    std::string line = fmt::format(
        "run {}: agent {:.0f} tasks/s; curl {:.0f} tasks/s ({} connection{}); libcurl loop {:.0f} tasks/s; "
        "idle RssAnon {} kB after start-up, {} kB after {} tasks\n",
        run, a.tasksPerSecond, c.tasksPerSecond, c.connections, c.connections == 1 ? "" : "s", loop,
        a.rssStartKb, a.rssAfterTasksKb, tasks);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  std::string summary = fmt::format(
      "median of {} runs, {} tasks each:\n"
      "  agent                {:.0f} tasks/s\n"
      "  curl, one process    {:.0f} tasks/s\n"
      "  libcurl loop         {:.0f} tasks/s\n"
      "  agent / libcurl loop {:.2f}\n"
      "  agent idle RssAnon   {:.0f} kB after start-up, {:.0f} kB after the tasks\n",
      runs, tasks, Median(agentRate), Median(curlRate), Median(loopRate), Median(ratio), Median(rssStart),
      Median(rssAfter));
  std::fwrite(summary.data(), 1, summary.size(), stdout);
  return 0;
}

}  // namespace
}  // namespace quendril::bench

int main(int argc, char** argv) {
  return quendril::bench::Guarded("bench", quendril::bench::Main, argc, argv);
}

// The agent side by side with two programs that do its task loop and nothing
// else: a Go poller on net/http and encoding/json, and a loop on one libcurl
// easy handle with nlohmann/json (the floor); and with the agent's portable
// build when there is one. Every round measures every program for each figure
// (the cheap start-up several times), the programs in a rotating order, and the
// table gives the medians of the rounds and the medians of the rounds' ratios:
// the machine is shared, so only figures taken close together compare.
//
//   start-up       exec to the moment the first request's head has arrived at
//                  a one-connection server that answers it with no task
//   idle memory    Private_Dirty of /proc/PID/smaps_rollup once the program
//                  pauses after that empty poll
//   CPU per task   utime + stime of /proc/PID/stat after N queued NOOP tasks
//                  and an empty poll, less the same after the empty poll
//                  alone, over N
//   system calls   counted by perf (or strace) over N tasks, less a run
//                  without tasks, over N
//   peak memory    VmHWM while a build of the agent carries out one
//                  CERT_INSTALL with a large certificate answer, less its idle
//                  VmRSS, as a multiple of the answer's size

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bench/common.hpp"
#include "bench/process.hpp"
#include "tests/support/agent_checks.hpp"

namespace quendril::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testing::DevServer;
using testing::TempDir;

// One of the programs compared. The agent's builds read their configuration
// from files beside the executable, the anchors from the environment.
struct Program {
  std::string name;
  bool agent = false;
  fs::path exe;  // the flushed copy that runs
};

std::string Tail(const std::string& text) {
  return text.size() <= 3000 ? text : "…" + text.substr(text.size() - 3000);
}

// Starts one run of a program against the server at `url`, its output in
// `out`, behind `wrapper` (a system-call counter) when one is given.
std::unique_ptr<Process> Start(const Program& p, const std::string& url, const TempDir& out,
                               const std::string& targets = "certificates: []\n",
                               const std::vector<std::string>& wrapper = {}) {
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  if (p.agent) {
    const fs::path base = p.exe.parent_path();
    fs::remove_all(base / "data");
    testing::WriteFile(base / "config/.env", fmt::format("API_URL={}\nAPI_TOKEN={}\n", url, kToken), 0600);
    testing::WriteFile(base / "config/certificates.yaml", targets, 0600);
  } else {
    env.push_back("API_URL=" + url);
    env.push_back(std::string("API_TOKEN=") + kToken);
  }
  fs::create_directories(out / "cwd");
  LaunchSpec spec{.argv = wrapper,
                  .env = env,
                  .cwd = out / "cwd",
                  .stdoutFile = out / "stdout.txt",
                  .stderrFile = out / "stderr.txt"};
  spec.argv.push_back(p.exe.string());
  return std::make_unique<Process>(spec);
}

void AwaitIdle(const Program& p, Process& run, size_t tasks, std::chrono::milliseconds timeout) {
  if (!WaitForIdle([&] { return run.Stdout(); }, [&] { return run.Ended(); }, tasks, timeout)) {
    throw std::runtime_error(fmt::format("{} did not carry out {} tasks and pause:\n{}{}", p.name, tasks,
                                         Tail(run.Stdout()), Tail(run.Stderr())));
  }
}

// SIGTERM to the program (which may run behind a wrapper); waits for the
// process that was started to end.
void Stop(const Program& p, Process& run, pid_t program) {
  ::kill(program, SIGTERM);
  if (!run.Wait(30s)) throw std::runtime_error(p.name + " did not end on SIGTERM");
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The headers that every request of the agent carries, with the token the
// server expects; compared by lower-case name as a server would.
bool AgentHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  bool type = false, accept = false, token = false;
  for (const auto& [name, value] : headers) {
    std::string n = Lower(name);
    type = type || (n == "content-type" && value == "application/json");
    accept = accept || (n == "accept" && value == "application/json");
    token = token || (n == "x-qd-agent-token" && value == kToken);
  }
  return type && accept && token;
}

std::vector<std::pair<std::string, std::string>> Headers(const json& request) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : request["headers"]) out.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
  return out;
}

// Every program compared must have done exactly the agent's exchanges: `tasks`
// polls that got a task and one that got none, each task reported once, in
// order, with the agent's report body and headers.
void CheckExchanges(const Program& p, DevServer& server, size_t tasks) {
  json polls = server.Requests("/get-task");
  json reports = server.Requests("/task/[0-9]+/report");
  auto fail = [&](const std::string& what) { throw std::runtime_error(p.name + ": " + what); };
  if (polls.size() != tasks + 1) fail(fmt::format("{} polls for {} tasks", polls.size(), tasks));
  if (reports.size() != tasks) fail(fmt::format("{} reports for {} tasks", reports.size(), tasks));
  for (const json& poll : polls) {
    if (poll["method"] != "GET" || !AgentHeaders(Headers(poll)) || poll["status"] != 200)
      fail("a poll unlike the agent's: " + poll.dump());
  }
  for (size_t i = 0; i < tasks; ++i) {
    const json& r = reports[i];
    if (r["method"] != "POST" || r["path"] != fmt::format("/task/{}/report", i + 1) ||
        r["body"] != kNoopReport || !AgentHeaders(Headers(r)) || r["status"] != 200)
      fail("a report unlike the agent's: " + r.dump());
  }
}

// A one-connection stand-in for a server without tasks, for the start-up: it
// notes when the first request's head has fully arrived and answers it with an
// empty poll answer, keeping the connection as a server would.
class FirstPoll {
 public:
  FirstPoll() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 4) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error(std::string("cannot listen on loopback: ") + std::strerror(errno));
    }
    port_ = ntohs(addr.sin_port);
  }
  ~FirstPoll() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
  }
  FirstPoll(const FirstPoll&) = delete;
  FirstPoll& operator=(const FirstPoll&) = delete;

  std::string Url() const { return fmt::format("http://127.0.0.1:{}", port_); }

  // Waits for the first request of `run` and answers it; gives the moment its
  // head had arrived whole, and the head.
  std::pair<Clock::time_point, std::string> Await(Process& run, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    auto readable = [&](int fd) {
      for (;;) {
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        int n = ::poll(&p, 1, 20);
        if (n > 0) return;
        if (n < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        if (run.Ended() || Clock::now() >= deadline)
          throw std::runtime_error("no request arrived: " + Tail(run.Stdout()) + Tail(run.Stderr()));
      }
    };
    readable(listen_);
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_ < 0) throw std::runtime_error(std::string("accept: ") + std::strerror(errno));
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      readable(conn_);
      char buf[4096];
      ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) throw std::runtime_error("the first connection closed before its request was whole");
      head.append(buf, static_cast<size_t>(n));
    }
    const Clock::time_point arrived = Clock::now();
    constexpr std::string_view kAnswer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    if (::send(conn_, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kAnswer.size()))
      throw std::runtime_error("cannot answer the first request");
    return {arrived, head};
  }

 private:
  int listen_ = -1;
  int conn_ = -1;
  int port_ = 0;
};

struct Idle {
  double startupMs = 0;
  double privateDirtyKb = 0;
  double rssKb = 0;
  long cpuTicks = 0;
};

Idle MeasureIdle(const Program& p) {
  FirstPoll server;
  TempDir out;
  auto run = Start(p, server.Url(), out);
  auto [arrived, head] = server.Await(*run, 60s);
  std::vector<std::pair<std::string, std::string>> headers;
  std::istringstream lines(head);
  std::string line, first;
  std::getline(lines, first);
  while (std::getline(lines, line)) {
    if (auto colon = line.find(": "); colon != std::string::npos && line.ends_with('\r'))
      headers.emplace_back(line.substr(0, colon), line.substr(colon + 2, line.size() - colon - 3));
  }
  if (first != "GET /get-task HTTP/1.1\r" || !AgentHeaders(headers))
    throw std::runtime_error(p.name + ": a first request unlike the agent's poll:\n" + head);
  AwaitIdle(p, *run, 0, 60s);
  Idle idle{.startupMs = std::chrono::duration<double, std::milli>(arrived - run->Started()).count(),
            .privateDirtyKb = static_cast<double>(ProcKb(run->Pid(), "smaps_rollup", "Private_Dirty")),
            .rssKb = static_cast<double>(ProcKb(run->Pid(), "status", "VmRSS")),
            .cpuTicks = CpuTicks(run->Pid())};
  Stop(p, *run, run->Pid());
  return idle;
}

// Each figure's median over several starts.
Idle MedianIdle(const std::vector<Idle>& runs) {
  auto median = [&](auto field) {
    std::vector<double> values;
    for (const Idle& run : runs) values.push_back(static_cast<double>(run.*field));
    return Median(values);
  };
  return {.startupMs = median(&Idle::startupMs),
          .privateDirtyKb = median(&Idle::privateDirtyKb),
          .rssKb = median(&Idle::rssKb),
          .cpuTicks = std::lround(median(&Idle::cpuTicks))};
}

// CPU time in clock ticks after `tasks` NOOP tasks and the empty poll after them.
long MeasureTaskCpu(const Program& p, int tasks) {
  DevServer server({.seed = SeedTasks(tasks, "NOOP")});
  TempDir out;
  auto run = Start(p, server.BaseUrl(), out);
  AwaitIdle(p, *run, static_cast<size_t>(tasks), 600s);
  long ticks = CpuTicks(run->Pid());
  Stop(p, *run, run->Pid());
  CheckExchanges(p, server, static_cast<size_t>(tasks));
  return ticks;
}

// Counts a program's system calls, every thread's, from its exec to its end.
struct Counter {
  std::string name;  // "perf" or "strace"

  std::vector<std::string> Command(const fs::path& output) const {
    if (name == "perf")
      return {"perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-o", output, "--"};
    return {"strace", "-f", "-c", "-o", output, "--"};
  }

  // The count written to `output`; throws when there is none.
  long Read(const fs::path& output) const {
    std::ifstream in(output);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string w; fields >> w;) f.push_back(w);
      try {
        // perf: "COUNT,,raw_syscalls:sys_enter,…"; strace: "100.00 SECONDS USECS CALLS [ERRORS] total".
        if (name == "perf" && line.find(",raw_syscalls:sys_enter,") != std::string::npos)
          return std::stol(line.substr(0, line.find(',')));
        if (name == "strace" && f.size() >= 5 && f.back() == "total") return std::stol(f[3]);
      } catch (const std::logic_error&) {
        break;
      }
    }
    throw std::runtime_error(
        fmt::format("{} counted nothing in {}: {}", name, output.string(), testing::ReadFile(output)));
  }
};

// The first of `names` that counts system calls here.
Counter FindCounter(const std::vector<std::string>& names) {
  std::string why;
  for (const std::string& name : names) {
    Counter counter{name};
    TempDir out;
    LaunchSpec spec{.argv = counter.Command(out / "count.txt"),
                    .env = {"PATH=/usr/local/bin:/usr/bin:/bin"},
                    .cwd = out.path(),
                    .stdoutFile = out / "stdout.txt",
                    .stderrFile = out / "stderr.txt"};
    spec.argv.push_back("/bin/true");
    try {
      Process run(spec);
      if (run.Wait(60s) == 0 && counter.Read(out / "count.txt") > 0) return counter;
      why += fmt::format("\n{}: {}", name, Tail(run.Stderr()));
    } catch (const std::exception& e) {
      why += fmt::format("\n{}: {}", name, e.what());
    }
  }
  throw std::runtime_error(
      fmt::format("{} cannot count system calls here (bench/setup installs perf and strace):{}",
                  fmt::join(names, " or "), why));
}

long CountSyscalls(const Program& p, const Counter& counter, int tasks) {
  DevServer server(tasks > 0 ? testing::DevServerOptions{.seed = SeedTasks(tasks, "NOOP")}
                             : testing::DevServerOptions{});
  TempDir out;
  auto run = Start(p, server.BaseUrl(), out, "certificates: []\n", counter.Command(out / "count.txt"));
  AwaitIdle(p, *run, static_cast<size_t>(tasks), 600s);
  pid_t program = FindProcess(p.exe);
  if (program < 0) throw std::runtime_error(p.name + ": cannot find the program behind " + counter.name);
  Stop(p, *run, program);
  CheckExchanges(p, server, static_cast<size_t>(tasks));
  return counter.Read(out / "count.txt");
}

struct Peak {
  double multiple = NAN;  // VmHWM less idle VmRSS, over the answer's size
  size_t answer = 0;      // the certificate answer's size in bytes
  std::string error;      // the task's error when it did not complete
};

// One CERT_INSTALL whose certificate answer is about `bytes` long, carried
// out to an Apache-style target: decoded, stored and installed.
Peak MeasurePeak(const Program& p, size_t bytes, double idleRssKb) {
  // Five equal files of PEM-like lines; each line break is two bytes in JSON.
  const size_t fileBytes = (bytes - std::min<size_t>(bytes, 1024)) / 5 * 64 / 65;
  std::string text;
  text.reserve(fileBytes);
  while (text.size() + 64 <= fileBytes)
    text += std::string(63, static_cast<char>('A' + text.size() / 64 % 26)) + "\n";
  json files = {{"cert", text}, {"chain", text}, {"fullchain", text}, {"certpfx", text}, {"privkey", text}};
  text = {};
  json seed = {
      {"certificates", {{{"id", 1}, {"common_name", "bench.example.test"}, {"files", std::move(files)}}}},
      {"tasks", {{{"id", 1}, {"certificate_id", 1}, {"task_type", "CERT_INSTALL"}}}}};
  DevServer server({.seed = seed.dump()});
  seed = {};
  Peak peak;
  testing::HttpAnswer answer = server.Call("GET", "/certificates/1/files");
  if (answer.status != 200) throw std::runtime_error("the certificate answer failed: " + answer.error);
  peak.answer = answer.body.size();
  answer = {};

  TempDir out, targets;
  auto run =
      Start(p, server.BaseUrl(), out, "certificates:\n" + testing::ApacheEntry(1, targets.path(), "true"));
  AwaitIdle(p, *run, 1, 300s);
  const long hwmKb = ProcKb(run->Pid(), "status", "VmHWM");
  Stop(p, *run, run->Pid());
  json reports = server.Requests("/task/1/report");
  if (reports.size() != 1) throw std::runtime_error(p.name + ": the large task was not reported");
  json report = json::parse(reports[0]["body"].get<std::string>());
  if (report["status"] != "completed") {
    peak.error = report["report"].value("error", report.dump());
  } else {
    peak.multiple = (static_cast<double>(hwmKb) - idleRssKb) * 1024.0 / static_cast<double>(peak.answer);
  }
  return peak;
}

struct Options {
  fs::path agent, portable, go, floor;
  int rounds = 5;
  int starts = 5;  // per program and round
  int tasks = 5000;
  int syscallTasks = 1000;
  // perf counts in the kernel; strace stops the program at every call, which
  // slows it enough that fewer of its waits find nothing ready and repeat.
  std::vector<std::string> counters = {"perf", "strace"};
  std::vector<size_t> answers = {10'000'000, (16u << 20) - (64u << 10)};
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    std::string flag = argv[i];
    if (i + 1 >= argc) throw std::runtime_error(flag + " wants a value");
    std::string value = argv[i + 1];
    if (flag == "--agent") {
      o.agent = value;
    } else if (flag == "--portable") {
      o.portable = value;
    } else if (flag == "--go") {
      o.go = value;
    } else if (flag == "--floor") {
      o.floor = value;
    } else if (flag == "--rounds") {
      o.rounds = std::stoi(value);
    } else if (flag == "--starts") {
      o.starts = std::stoi(value);
    } else if (flag == "--tasks") {
      o.tasks = std::stoi(value);
    } else if (flag == "--syscall-tasks") {
      o.syscallTasks = std::stoi(value);
    } else if (flag == "--counter") {
      if (value != "perf" && value != "strace") throw std::runtime_error("--counter is perf or strace");
      o.counters = {value};
    } else if (flag == "--answers") {
      o.answers.clear();
      std::istringstream list(value);
      for (std::string item; std::getline(list, item, ',');) o.answers.push_back(std::stoul(item));
    } else {
      throw std::runtime_error("unknown flag " + flag);
    }
  }
  if (o.agent.empty() || o.go.empty() || o.floor.empty())
    throw std::runtime_error(
        "usage: compare --agent EXE --go EXE --floor EXE [--portable EXE] [--rounds R] [--starts S] [--tasks "
        "N] "
        "[--syscall-tasks N] [--counter perf|strace] [--answers BYTES,…]");
  if (o.rounds < 1 || o.starts < 1 || o.tasks < 1 || o.syscallTasks < 1 || o.answers.empty())
    throw std::runtime_error(
        "--rounds, --starts, --tasks, --syscall-tasks and --answers want positive values");
  return o;
}

std::string LoadAverage() {
  std::string load = testing::ReadFile("/proc/loadavg");
  std::istringstream fields(load);
  std::string a, b, c;
  fields >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string AnswerLabel(size_t bytes) {
  if (bytes % 1'000'000 == 0) return fmt::format("{} MB", bytes / 1'000'000);
  return fmt::format("{:.2f} MiB", static_cast<double>(bytes) / (1 << 20));
}

// Each figure's value per program, one per round in the order of the rounds.
using Series = std::map<std::string, std::vector<double>>;

struct Row {
  std::string label;
  int decimals;
  Series values;
};

// The median, or no value when there is none or a run failed.
std::optional<double> MedianOf(const std::vector<double>& values) {
  if (values.empty() || std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); }))
    return std::nullopt;
  return Median(values);
}

// The median of the rounds' ratios a/b, or no value when either is missing.
std::optional<double> Ratio(const Series& s, const std::string& a, const std::string& b) {
  auto x = s.find(a), y = s.find(b);
  if (x == s.end() || y == s.end() || x->second.size() != y->second.size()) return std::nullopt;
  std::vector<double> ratios;
  for (size_t i = 0; i < x->second.size(); ++i) ratios.push_back(x->second[i] / y->second[i]);
  return MedianOf(ratios);
}

std::string Cell(const std::vector<double>& values, int decimals) {
  if (values.empty()) return "–";
  if (!MedianOf(values)) return "failed";
  auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  if (values.size() == 1) return fmt::format("{:.{}f}", values[0], decimals);
  return fmt::format("{:.{}f} ({:.{}f}–{:.{}f})", Median(values), decimals, *lo, decimals, *hi, decimals);
}

std::string RatioCell(const Series& s, const std::string& a, const std::string& b) {
  auto r = Ratio(s, a, b);
  return r ? fmt::format("{:.2f}", *r) : "–";
}

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int Main(int argc, char** argv) {
  const auto began = Clock::now();
  const Options o = Parse(argc, argv);
  TempDir dir;
  std::vector<Program> programs;
  auto add = [&](const std::string& name, const fs::path& from, bool agent, const std::string& file) {
    fs::create_directories(dir / name / "config");
    fs::path to = dir / name / file;
    CopyExecutable(from, to);
    programs.push_back({.name = name, .agent = agent, .exe = fs::canonical(to)});
  };
  add("agent", o.agent, true, "quendril-agent");
  const bool portable = !o.portable.empty() && fs::exists(o.portable);
  if (portable) add("portable", o.portable, true, "quendril-agent");
  add("Go", o.go, false, "poller");
  add("floor", o.floor, false, "floor");
  const Counter counter = FindCounter(o.counters);

  Print(fmt::format(
      "{} cores; {} rounds; {} starts per round; {} tasks for CPU, {} for system calls (counted by {}); load "
      "average {}\n",
      std::thread::hardware_concurrency(), o.rounds, o.starts, o.tasks, o.syscallTasks, counter.name,
      LoadAverage()));
  if (!portable) {
    Print(fmt::format("no portable build at {}: its column is left out (scripts/portable builds it)\n",
                      o.portable.empty() ? std::string("(none given)") : o.portable.string()));
  }
  // Libraries and executables into the page cache before anything counts.
  for (const Program& p : programs) MeasureIdle(p);

  Row cpu{"CPU per task (poll + report), µs", 0, {}};
  Row calls{"system calls per task", 1, {}};
  Row startup{"start-up, exec to first request, ms", 1, {}};
  Row dirty{"idle Private_Dirty, kB", 0, {}};
  std::vector<Row> peaks(o.answers.size(), Row{"", 2, {}});
  std::vector<size_t> answerSizes(o.answers.size());
  std::vector<std::string> refusals;
  std::vector<double> loads;
  const double tick = 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));

  for (int round = 0; round < o.rounds; ++round) {
    std::vector<Program> order = programs;
    std::rotate(order.begin(), order.begin() + round % static_cast<int>(order.size()), order.end());
    const std::string load = LoadAverage();
    loads.push_back(std::stod(load));
    // Starts are cheap and the noisiest figure: several per round, interleaved.
    std::map<std::string, std::vector<Idle>> starts;
    for (int k = 0; k < o.starts; ++k) {
      for (const Program& p : order) starts[p.name].push_back(MeasureIdle(p));
    }
    std::map<std::string, Idle> idle;
    for (const auto& [name, runs] : starts) idle[name] = MedianIdle(runs);
    std::map<std::string, long> taskTicks;
    for (const Program& p : order) taskTicks[p.name] = MeasureTaskCpu(p, o.tasks);
    std::map<std::string, double> perTaskCalls;
    for (const Program& p : order) {
      long none = CountSyscalls(p, counter, 0);
      long some = CountSyscalls(p, counter, o.syscallTasks);
      perTaskCalls[p.name] = static_cast<double>(some - none) / o.syscallTasks;
    }
    std::map<std::string, std::vector<Peak>> peak;
    for (const Program& p : order) {
      if (!p.agent) continue;
      for (size_t bytes : o.answers) peak[p.name].push_back(MeasurePeak(p, bytes, idle[p.name].rssKb));
    }

    std::string lines = fmt::format("round {} (load average {}):\n", round + 1, load);
    for (const Program& p : programs) {
      const Idle& i = idle[p.name];
      const double cpuUs = static_cast<double>(taskTicks[p.name] - i.cpuTicks) * tick / o.tasks;
      cpu.values[p.name].push_back(cpuUs);
      calls.values[p.name].push_back(perTaskCalls[p.name]);
      startup.values[p.name].push_back(i.startupMs);
      dirty.values[p.name].push_back(i.privateDirtyKb);
      lines += fmt::format(
          "  {:<9} CPU {:.0f} µs/task, {:.1f} calls/task, start-up {:.1f} ms, Private_Dirty {:.0f} kB",
          p.name, cpuUs, perTaskCalls[p.name], i.startupMs, i.privateDirtyKb);
      for (size_t k = 0; p.agent && k < o.answers.size(); ++k) {
        const Peak& pk = peak[p.name][k];
        answerSizes[k] = pk.answer;
        peaks[k].values[p.name].push_back(pk.multiple);
        if (!pk.error.empty())
          refusals.push_back(fmt::format("{}, {} answer: {}", p.name, AnswerLabel(o.answers[k]), pk.error));
        lines += pk.error.empty() ? fmt::format(", peak {:.2f}× ({})", pk.multiple, AnswerLabel(o.answers[k]))
                                  : fmt::format(", {} answer failed", AnswerLabel(o.answers[k]));
      }
      lines += "\n";
    }
    Print(lines);
  }

  for (size_t k = 0; k < peaks.size(); ++k) {
    peaks[k].label = fmt::format("peak memory above idle, one {} answer ({} bytes), × the answer",
                                 AnswerLabel(o.answers[k]), answerSizes[k]);
  }
  std::vector<std::string> names;
  for (const Program& p : programs) names.push_back(p.name);
  std::string table = fmt::format(
      "\nmedians of {} rounds (range in brackets); ratios are medians of the rounds' ratios\n\n", o.rounds);
  table += "| figure |";
  for (const auto& n : names) table += " " + n + " |";
  table += " agent/Go | agent/floor |";
  if (portable) table += " portable/Go |";
  table += "\n|---|";
  for (size_t i = 0; i < names.size() + (portable ? 3 : 2); ++i) table += "---|";
  table += "\n";
  std::vector<const Row*> rows = {&cpu, &calls, &startup, &dirty};
  for (const Row& r : peaks) rows.push_back(&r);
  for (const Row* r : rows) {
    table += "| " + r->label + " |";
    for (const auto& n : names) {
      auto v = r->values.find(n);
      table += " " + Cell(v == r->values.end() ? std::vector<double>{} : v->second, r->decimals) + " |";
    }
    table +=
        " " + RatioCell(r->values, "agent", "Go") + " | " + RatioCell(r->values, "agent", "floor") + " |";
    if (portable) table += " " + RatioCell(r->values, "portable", "Go") + " |";
    table += "\n";
  }
  auto [lo, hi] = std::minmax_element(loads.begin(), loads.end());
  table += fmt::format("\nload average (1 min) at the rounds' starts: {:.2f}–{:.2f}; the run took {:.0f} s\n",
                       *lo, *hi, std::chrono::duration<double>(Clock::now() - began).count());
  for (const auto& r : refusals) table += "failed: " + r + "\n";

  // The acceptance: each line the measured ratio and whether it meets its bound.
  auto target = [&](const std::string& what, std::optional<double> value, double bound) {
    if (!value) return fmt::format("  {:<56} –      (not measured)\n", what);
    return fmt::format("  {:<56} {:.3f}  {} {:.2f}: {}\n", what, *value, "≤", bound,
                       *value <= bound ? "met" : "NOT met");
  };
  table += "\ntargets:\n";
  table += target("CPU per task, agent / floor", Ratio(cpu.values, "agent", "floor"), 1.15);
  table += target("CPU per task, agent / Go", Ratio(cpu.values, "agent", "Go"), 0.45);
  table += target("start-up, portable / Go", Ratio(startup.values, "portable", "Go"), 1.0);
  table += target("idle Private_Dirty, portable / Go", Ratio(dirty.values, "portable", "Go"), 1.0);
  for (size_t k = 0; k < peaks.size(); ++k) {
    for (const auto& [name, values] : peaks[k].values) {
      table +=
          target(fmt::format("peak above idle, {}, {} answer (× answer)", name, AnswerLabel(o.answers[k])),
                 MedianOf(values), 2.0);
    }
  }
  Print(table);
  return 0;
}

}  // namespace
}  // namespace quendril::bench

int main(int argc, char** argv) {
  return quendril::bench::Guarded("compare", quendril::bench::Main, argc, argv);
}

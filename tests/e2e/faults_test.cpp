// The built agent against servers that fail it: down, silent, stalled, cut
// off, redirecting, erring, oversized, and a stop in the middle of a task. Each
// scenario has its own agent and server.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_checks.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/script_server.hpp"
#include "tests/support/support.hpp"

namespace quendril::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kStopLine = "\xF0\x9F\x9B\x91 Quendril Agent stopped\n";

// One Apache-style target for the certificate, writing into `dir`.
std::string ApacheTarget(int64_t certId, const fs::path& dir, const std::string& reload) {
  return "certificates:\n" + ApacheEntry(certId, dir, reload);
}

// A pair that the checks before an installation accept, made once.
const PemPair& Pair() {
  static const PemPair pair = SelfSignedPem("faults.example");
  return pair;
}

// `tail` follows the certificate in its file (its first block is what is checked).
json Record(int64_t id, const std::string& commonName, const std::string& tail = "") {
  return {{"id", id},
          {"common_name", commonName},
          {"files",
           {{"cert", Pair().cert + tail},
            {"chain", Pair().cert},
            {"fullchain", Pair().cert},
            {"certpfx", "PFX"},
            {"privkey", Pair().key}}}};
}

json Unsupported(const std::string& type) {
  return {{"status", "failed"}, {"report", {{"error", "unsupported task type: " + type}}}};
}

const json kCompleted = json::parse(R"({"status":"completed"})");

std::string Note(const std::string& what) {
  const std::string line = "[ measured ] " + what + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return line;
}

// ---- the scenarios ----

// A server that takes the request and never answers: the stall bound fails
// the poll after 60 s, the heartbeat goes on meanwhile, and so does the loop.
void StalledAnswer() {
  ScriptServer server;
  server.Add("GET", "/get-task", {.bytes = "", .hang = true});
  auto agent = StartAgent(server.URL());
  auto failed = WaitForLines(*agent, "Error finding task: ", 1, 150s);
  ASSERT_TRUE(failed) << agent->Stdout();
  const auto polls = server.Requests("/get-task");
  ASSERT_GE(polls.size(), 1u);
  const auto held = *failed - polls[0].at;
  EXPECT_GE(held, 55s);
  EXPECT_LT(held, 120s);
  Note(fmt::format("stalled poll failed after {} ms",
                   std::chrono::duration_cast<std::chrono::milliseconds>(held).count()));
  const std::string out = agent->Stdout();
  EXPECT_NE(
      out.find("Error finding task: Get \"" + server.URL() + "/get-task\": no answer received in time\n"),
      std::string::npos)
      << out;
  const auto beats = server.Requests("/heartbeat");
  ASSERT_FALSE(beats.empty()) << "the heartbeat waited for the stalled poll";
  EXPECT_LT(beats[0].at, *failed);

  ASSERT_TRUE(server.WaitFor("/get-task", 2, 60s));
  EXPECT_GE(server.Requests("/get-task")[1].at - *failed, 9s) << "no pause after the failed poll";
  EXPECT_TRUE(WaitForLines(*agent, "No tasks available (20s)\n", 1, 30s));
}

// Down at start: a failed poll about every 10 s and a failed heartbeat; back
// on the same port: the agent takes up the queued work by itself.
void ServerDownThenBack() {
  std::optional<DevServer> server(std::in_place);
  const std::string url = server->BaseUrl();
  server.reset();
  auto agent = StartAgent(url);
  std::vector<Clock::time_point> failures;
  for (size_t n = 1; n <= 3; ++n) {
    auto at = WaitForLines(*agent, "Error finding task: Get \"" + url + "/get-task\": ", n, 30s);
    ASSERT_TRUE(at) << agent->Stdout();
    failures.push_back(*at);
  }
  for (size_t i = 1; i < failures.size(); ++i) {
    EXPECT_GE(failures[i] - failures[i - 1], 9s);
    EXPECT_LT(failures[i] - failures[i - 1], 15s);
  }
  ASSERT_TRUE(WaitForLines(*agent, "Error sending heartbeat: Post \"" + url + "/heartbeat\": ", 1, 30s));

  server.emplace(DevServerOptions{.seed = R"({"tasks":[{"certificate_id":1,"task_type":"NOOP"}]})",
                                  .extraArgs = {"--port", url.substr(url.rfind(':') + 1)}});
  ASSERT_EQ(server->BaseUrl(), url);
  const auto back = Clock::now();
  ASSERT_TRUE(server->WaitForRequests("/task/[0-9]+/report", 1, 30s)) << agent->Stdout();
  const auto recovery = Clock::now() - back;
  EXPECT_LT(recovery, 15s);
  Note(fmt::format("back in service {} ms after the server returned",
                   std::chrono::duration_cast<std::chrono::milliseconds>(recovery).count()));
  EXPECT_EQ(ReportOutcome(server->Requests("/task/[0-9]+/report")[0]["body"]), Unsupported("NOOP"));
  EXPECT_EQ(agent->Wait(0ms), std::nullopt);
}

// Answers that send one JSON value and then nothing more, neither ending nor
// closing: the value is all the agent reads, so it goes on at once.
void OneValueThenStall() {
  ScriptServer server;
  server.Add("GET", "/get-task",
             {.bytes = HttpBytes("200 OK", R"({"task":{"id":5,"certificate_id":1,"task_type":"NOOP"}})",
                                 "Content-Length: 100000\r\n"),
              .hang = true});
  // Chunked, with the last chunk never sent.
  server.Add("POST", "/task/5/report",
             {.bytes = HttpBytes("200 OK", "2\r\n{}\r\n", "Transfer-Encoding: chunked\r\n"), .hang = true});
  auto agent = StartAgent(server.URL());
  ASSERT_TRUE(server.WaitFor("/get-task", 2, 90s)) << agent->Stdout();
  const auto polls = server.Requests("/get-task");
  EXPECT_LT(polls[1].at - polls[0].at, 8s) << "the agent waited for the rest of an answer";
  const auto reports = server.Requests("/task/5/report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(ReportOutcome(reports[0].body), Unsupported("NOOP"));
  EXPECT_EQ(CountLines(agent->Stdout(), "Error finding task: "), 0u) << agent->Stdout();
}

// The connection is reset after part of the answer: on the poll, then on the
// certificate download of the task that the next poll brings.
void ResetMidAnswer() {
  TempDir targets;
  ScriptServer server;
  server.Add("GET", "/get-task",
             {.bytes = HttpBytes("200 OK", R"({"task":{"id":)", "Content-Length: 500\r\n"), .reset = true});
  server.Add("GET", "/get-task",
             Answer(R"({"task":{"id":6,"certificate_id":9,"task_type":"CERT_INSTALL"}})"));
  server.Add("GET", "/certificates/9/files",
             {.bytes = HttpBytes("200 OK", R"({"id":9,"common_name":"cut.example","files":{"cert":"CE)",
                                 "Content-Length: 5000\r\n"),
              .reset = true});
  auto agent = StartAgent(server.URL(), ApacheTarget(9, targets.path(), "true"));
  ASSERT_TRUE(server.WaitFor("/task/6/report", 1, 60s)) << agent->Stdout();
  EXPECT_NE(agent->Stdout().find("Error finding task: Recv failure: Connection reset by peer\n"),
            std::string::npos)
      << agent->Stdout();
  json report = json::parse(server.Requests("/task/6/report")[0].body);
  EXPECT_EQ(
      report,
      json::parse(R"({"status":"failed","report":{"error":"Recv failure: Connection reset by peer"}})"));
  for (const char* stored : {"data/certificates", "data/private", "data/csr", "data/installs"}) {
    EXPECT_FALSE(fs::exists(agent->BaseDir() / stored)) << "a cut-off record was stored: " << stored;
  }
  EXPECT_TRUE(fs::is_empty(targets.path()));
  EXPECT_TRUE(server.WaitFor("/get-task", 3, 30s)) << "the loop stopped after the reset";
}

RawServer::Reply Redirect(const std::string& to) {
  return {.bytes = HttpBytes("302 Found", "", "Location: " + to + "\r\n")};
}

// The next step of a numbered chain: /KIND/N/get-task leads to N+1.
RawServer::Reply NextHop(const std::string& path) {
  const size_t slash = path.find('/', 1);
  const std::string kind = path.substr(0, slash);
  return Redirect(fmt::format("{}/{}/get-task", kind, std::stoi(path.substr(slash + 1)) + 1));
}

// A chain of 3 redirects is followed to its task; an endless one fails at its
// 10th redirect answer without following it; one that leads off HTTP is not
// followed at all.
void Redirects() {
  ScriptServer server;
  server.Add("GET", "/get-task", Redirect("/hop/1/get-task"));
  server.Add("GET", "/get-task", Redirect("/loop/1/get-task"));
  server.Add("GET", "/get-task", Redirect("file:///etc/passwd"));
  server.Add({"GET", "/hop/[12]/get-task", -1, NextHop});
  server.Add("GET", "/hop/3/get-task", Answer(R"({"task":{"id":7,"certificate_id":1,"task_type":"NOOP"}})"));
  server.Add({"GET", "/loop/[0-9]+/get-task", -1, NextHop});
  auto agent = StartAgent(server.URL());
  ASSERT_TRUE(WaitForLines(*agent, "Error finding task: ", 2, 60s)) << agent->Stdout();
  const std::string out = agent->Stdout();
  EXPECT_NE(out.find("Error finding task: Get \"" + server.URL() +
                     "/loop/10/get-task\": stopped after 10 redirects\n"),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find("Error finding task: Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"\n"),
      std::string::npos)
      << out;
  EXPECT_EQ(server.Requests("/hop/.*").size(), 3u);
  EXPECT_EQ(server.Requests("/loop/.*").size(), 9u) << "the 10th redirect answer is not followed";
  const auto reports = server.Requests("/task/7/report");
  ASSERT_EQ(reports.size(), 1u) << "the report goes to the configured address, not the redirected one";
  EXPECT_EQ(ReportOutcome(reports[0].body), Unsupported("NOOP"));
}

// Every endpoint answers once with an error status and once with a body that
// does not decode; each task is reported, and both loops go on.
void ServerErrorsAndGarbage() {
  TempDir targets;
  DevServer server;
  server.PutCertificate(Record(1, "csr.example"));
  server.PutCertificate(Record(2, "files.example"));
  std::vector<int64_t> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(server.AddTask(1, "CSR_UPDATE"));
  for (int i = 0; i < 3; ++i) tasks.push_back(server.AddTask(2, "CERT_INSTALL"));
  const Fault faults[] = {
      {.path = "/get-task", .status = 503},
      {.path = "/get-task", .body = "<html>busy</html>"},
      {.path = "/certificates/1", .status = 500},
      {.path = "/certificates/1", .body = R"({"id":1,"common_name":7})"},
      {.path = "/certificates/1/csr", .status = 500},
      {.path = "/certificates/1/csr", .body = ""},
      {.path = "/certificates/2/files", .status = 502},
      {.path = "/certificates/2/files", .body = R"({"id":2,"files":[]})"},
      {.path = fmt::format("/task/{}/report", tasks[0]), .status = 500},
      {.path = fmt::format("/task/{}/report", tasks[1]), .body = "not json"},
      {.path = "/heartbeat", .status = 500},
      {.path = "/heartbeat", .body = "not json"},
  };
  for (const auto& f : faults) server.AddFault(f);
  auto agent = StartAgent(server.BaseUrl(), ApacheTarget(2, targets.path(), "true"));

  ASSERT_TRUE(server.WaitForRequests("/task/[0-9]+/report", tasks.size(), 90s)) << agent->Stdout();
  const std::string base = server.BaseUrl();
  const json want[] = {
      {{"status", "failed"},
       {"report", {{"error", "error getting certificate: API error: 500 Internal Server Error"}}}},
      {{"status", "failed"},
       {"report",
        {{"error",
          "error getting certificate: json: cannot unmarshal number into field common_name of type "
          "string"}}}},
      {{"status", "failed"},
       {"report",
        {{"error", "error updating CSR: URL PETICION: " + base +
                       "/certificates/1/csr | API error: 500 Internal Server Error\n"}}}},
      {{"status", "failed"}, {"report", {{"error", "error updating CSR: EOF"}}}},
      {{"status", "failed"},
       {"report", {{"error", "URL PETICION: " + base + "/certificates/2/files | error: 502 Bad Gateway"}}}},
      {{"status", "failed"},
       {"report", {{"error", "json: cannot unmarshal array into field files of type object"}}}},
      kCompleted,
  };
  const json reports = server.Requests("/task/[0-9]+/report");
  ASSERT_EQ(reports.size(), tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i]["path"], fmt::format("/task/{}/report", tasks[i]));
    EXPECT_EQ(ReportOutcome(reports[i]["body"]), want[i]);
  }
  EXPECT_EQ(ReadFile(targets / "cert.pem"), Pair().cert);

  ASSERT_TRUE(server.WaitForRequests("/heartbeat", 2, 90s)) << agent->Stdout();
  ASSERT_TRUE(WaitForLines(*agent, "\xE2\x9D\xA4\xEF\xB8\x8F Heartbeat sent successfully \n", 1, 10s));
  const std::string out = agent->Stdout();
  EXPECT_NE(out.find("Error finding task: API error: 503 Service Unavailable\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Error finding task: invalid character '<' looking for beginning of value\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Error sending heartbeat: API error: 500 Internal Server Error\n"), std::string::npos);
  EXPECT_NE(out.find("No tasks available (20s)\n"), std::string::npos);
}

// The bound on an answer's body, and the wording of an exchange that runs into it.
constexpr size_t kAnswerBound = 16u << 20;
std::string OverTheBound(const std::string& url) {
  return "Get \"" + url + "\": answer body larger than the 16 MiB limit";
}

// The agent's peak resident memory so far, in kB.
size_t PeakKB(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  if (at == std::string::npos) throw std::runtime_error("no VmHWM for process " + std::to_string(pid));
  return std::stoul(status.substr(at + 6));
}

// A certificate record of exactly `size` bytes as JSON, nearly all of it the
// certificate file: the certificate again and again (a file of certificates
// and nothing else), then blanks up to the size.
json RecordOfSize(int64_t id, const std::string& commonName, size_t size) {
  const size_t frame = Record(id, commonName, "").dump().size();
  const size_t each = json(Pair().cert).dump().size() - 2;  // a line break is written as two bytes
  std::string cert;
  cert.reserve(size);
  size_t written = frame;
  while (written + each <= size) {
    cert += Pair().cert;
    written += each;
  }
  cert.append(size - written, ' ');
  return Record(id, commonName, cert);
}

// A poll answer that streams one JSON string and does not end: the poll fails
// at the answer bound, the agent keeps nothing of it, and the loop goes on.
// The stream stops at 4 times the bound and then hangs, so that an agent
// without the bound cannot take the shared machine's memory.
// The peak is taken above the agent's own before the answer, which a
// sanitizer's shadow memory and quarantine raise by tens of MB.
void EndlessAnswer() {
  std::mutex mu;
  std::condition_variable started;
  pid_t pid = 0;
  size_t idle = 0;
  ScriptServer server;  // after what its stream uses, so that it stops before they go
  RawServer::Reply endless{
      .bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"task\":{\"id\":1,\"status\":\""};
  endless.more = [&, sent = size_t{0}]() mutable {
    if (sent == 0) {
      std::unique_lock lock(mu);
      started.wait_for(lock, 30s, [&] { return pid != 0; });
      if (pid != 0 && idle == 0) idle = PeakKB(pid);  // the first poll only
    }
    if (sent >= 4 * kAnswerBound) std::this_thread::sleep_for(1s);
    if (sent >= 4 * kAnswerBound) return std::string(" ");  // keeps the connection from going silent
    sent += 64u << 10;
    return std::string(64u << 10, 'A');
  };
  server.Add("GET", "/get-task", endless);
  auto agent = StartAgent(server.URL());
  {
    std::lock_guard lock(mu);
    pid = agent->Pid();
  }
  started.notify_all();
  const auto failed = WaitForLines(*agent, "Error finding task: ", 1, 90s);
  ASSERT_TRUE(failed) << agent->Stdout();
  const size_t peak = PeakKB(agent->Pid());
  size_t before = 0;
  {
    std::lock_guard lock(mu);
    before = idle;
  }
  ASSERT_NE(before, 0u) << "no reading before the answer";
  Note(fmt::format("agent's VmHWM {} kB before an endless poll answer, {} kB after it", before, peak));
  EXPECT_LT(peak - before, 3 * kAnswerBound / 1024) << "the agent held more than the bound allows";
  const std::string out = agent->Stdout();
  EXPECT_NE(out.find("Error finding task: " + OverTheBound(server.URL() + "/get-task") + "\n"),
            std::string::npos)
      << out;
  ASSERT_TRUE(server.WaitFor("/get-task", 2, 30s)) << "the loop stopped after the oversized answer";
  EXPECT_GE(server.Requests("/get-task")[1].at - *failed, 9s) << "no pause after the failed poll";
  EXPECT_EQ(agent->Wait(0ms), std::nullopt);
}

// A server that sends its answer a few bytes a second, never silent long
// enough for the stall bound: the poll fails at the exchange deadline, and the
// next one follows after the usual pause.
void TricklingAnswer() {
  ScriptServer server;
  RawServer::Reply trickle{
      .bytes = HttpBytes("200 OK", R"({"task":{"id":8,"status":")", "Content-Length: 1000000\r\n")};
  trickle.more = [] { return std::string("A"); };
  trickle.every = 400ms;
  server.Add("GET", "/get-task", trickle);
  auto agent = StartAgent(server.URL());
  const auto failed = WaitForLines(*agent, "Error finding task: ", 1, 150s);
  ASSERT_TRUE(failed) << agent->Stdout();
  const std::string out = agent->Stdout();
  EXPECT_NE(out.find("Error finding task: Get \"" + server.URL() +
                     "/get-task\": no complete answer within the 2m0s deadline\n"),
            std::string::npos)
      << out;
  ASSERT_TRUE(server.WaitFor("/get-task", 2, 30s)) << agent->Stdout();
  const auto polls = server.Requests("/get-task");
  const auto held = *failed - polls[0].at;
  const auto next = polls[1].at - polls[0].at;
  Note(fmt::format("trickled poll failed after {} ms; next poll {} ms after the first",
                   std::chrono::duration_cast<std::chrono::milliseconds>(held).count(),
                   std::chrono::duration_cast<std::chrono::milliseconds>(next).count()));
  EXPECT_GE(held, 115s) << "failed before the deadline";
  EXPECT_LT(next, 2min + 10s + 5s) << "the next poll came later than the deadline and the pause";
  const auto beats = server.Requests("/heartbeat");
  ASSERT_FALSE(beats.empty()) << "the heartbeat waited for the trickled poll";
  EXPECT_LT(beats[0].at, *failed);
}

// Certificate answers of 10 MB and of exactly the bound are stored and
// installed byte for byte, one byte more fails the task with the bound's
// error and stores nothing, and a poll answer of exactly the bound is read.
// The agent's peak memory is read between tasks, while it waits on its poll.
void AnswersAtTheBound() {
  TempDir targets;
  struct Big {
    int64_t cert;
    const char* name;
    size_t size;
  };
  const Big bigs[] = {{10, "ten.example", 10'000'000},
                      {11, "bound.example", kAnswerBound},
                      {12, "over.example", kAnswerBound + 1}};
  std::mutex mu;
  std::condition_variable started;
  pid_t pid = 0;
  std::vector<size_t> peaks;  // at each poll after the first
  auto notePeak = [&] {
    std::unique_lock lock(mu);
    started.wait_for(lock, 30s, [&] { return pid != 0; });
    if (pid != 0) peaks.push_back(PeakKB(pid));
  };
  ScriptServer server;  // after what its rules use, so that it stops before they go
  auto task = [](int64_t id, int64_t cert, const char* type, const std::string& status = "") {
    return json{{"task", {{"id", id}, {"certificate_id", cert}, {"task_type", type}, {"status", status}}}};
  };
  server.Add("GET", "/get-task", Answer(task(1, 1, "NOOP").dump()));
  std::string yaml = "certificates:\n";
  std::vector<json> records;
  for (const Big& b : bigs) {
    records.push_back(RecordOfSize(b.cert, b.name, b.size));
    const std::string body = records.back().dump();
    ASSERT_EQ(body.size(), b.size);
    server.Add("GET", "/certificates/" + std::to_string(b.cert) + "/files", Answer(body));
    const std::string reply = task(b.cert, b.cert, "CERT_INSTALL").dump();
    server.Add({"GET", "/get-task", 1, [&notePeak, reply](const std::string&) {
                  notePeak();
                  return Answer(reply);
                }});
    fs::create_directories(targets / b.name);
    yaml += ApacheEntry(b.cert, targets / b.name, "true");
  }
  json atBound = task(20, 1, "NOOP");
  atBound["task"]["status"] = std::string(kAnswerBound - atBound.dump().size(), 'S');
  const std::string atBoundBody = atBound.dump();
  ASSERT_EQ(atBoundBody.size(), kAnswerBound);
  server.Add({"GET", "/get-task", 1, [&notePeak, &atBoundBody](const std::string&) {
                notePeak();
                return Answer(atBoundBody);
              }});

  auto agent = StartAgent(server.URL(), yaml);
  {
    std::lock_guard lock(mu);
    pid = agent->Pid();
  }
  started.notify_all();
  ASSERT_TRUE(server.WaitFor("/task/20/report", 1, 120s)) << agent->Stdout();
  EXPECT_EQ(ReportOutcome(server.Requests("/task/10/report")[0].body), kCompleted);
  EXPECT_EQ(ReportOutcome(server.Requests("/task/11/report")[0].body), kCompleted);
  EXPECT_EQ(ReportOutcome(server.Requests("/task/12/report")[0].body),
            json({{"status", "failed"},
                  {"report", {{"error", OverTheBound(server.URL() + "/certificates/12/files")}}}}));
  EXPECT_EQ(ReportOutcome(server.Requests("/task/20/report")[0].body), Unsupported("NOOP"));
  for (size_t i = 0; i < 2; ++i) {
    const std::string cert = records[i]["files"]["cert"];
    const std::string dir = fmt::format("{}_{}", bigs[i].name, bigs[i].cert);
    EXPECT_TRUE(ReadFile(agent->BaseDir() / "data/certificates" / dir / "cert/cert.pem") == cert) << dir;
    EXPECT_TRUE(ReadFile(targets / bigs[i].name / "cert.pem") == cert) << dir;
  }
  EXPECT_FALSE(fs::exists(agent->BaseDir() / "data/certificates/over.example_12"));
  EXPECT_TRUE(fs::is_empty(targets / "over.example"));

  std::lock_guard lock(mu);
  ASSERT_EQ(peaks.size(), 4u);
  for (size_t i = 0; i < 2; ++i) {
    const double above = static_cast<double>(peaks[i + 1] - peaks[0]) * 1024;
    Note(fmt::format("VmHWM {} kB idle, {} kB after the {}-byte certificate answer: {:.2f} times the answer",
                     peaks[0], peaks[i + 1], bigs[i].size, above / static_cast<double>(bigs[i].size)));
  }
}

// SIGTERM while a task waits on the server or on an outside command: the
// process ends at once with status 0 and the stop line, and reports nothing.
void StopInTheMiddleOfATask() {
  TempDir dir;
  const fs::path pidFile = dir / "reload.pid";
  struct Case {
    const char* where;
    int64_t cert;
    std::string reload;
  };
  const Case cases[] = {
      {"waiting for the certificate download", 4, "true"},
      {"running the reload", 5, "echo $$ > '" + pidFile.string() + "'; sleep 60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    DevServer server;
    server.PutCertificate(Record(c.cert, "stop.example"));
    server.AddTask(c.cert, "CERT_INSTALL");
    server.AddFault({.path = "/certificates/4/files", .delayMs = 60000});
    auto agent = StartAgent(server.BaseUrl(), ApacheTarget(c.cert, dir.path(), c.reload));
    // In the middle of the task: the server holds the download it has recorded,
    // or the reload has written its whole process id and goes on to its sleep.
    auto inTheMiddle = [&] {
      if (!server.Requests("/certificates/4/files").empty()) return true;
      const std::string pid = ReadFile(pidFile);
      return pid.ends_with('\n');
    };
    const auto deadline = Clock::now() + 60s;
    while (!inTheMiddle() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(inTheMiddle()) << agent->Stdout();
    const auto signalled = Clock::now();
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(30s), 0);
    const auto stopped = Clock::now() - signalled;
    EXPECT_LT(stopped, 5s);
    Note(fmt::format("stopped {} ms after SIGTERM while {}",
                     std::chrono::duration_cast<std::chrono::milliseconds>(stopped).count(), c.where));
    EXPECT_NE(agent->Stdout().find("*** TASK "), std::string::npos);
    EXPECT_TRUE(agent->Stdout().ends_with(kStopLine)) << agent->Stdout();
    EXPECT_TRUE(server.Requests("/task/.*").empty()) << "an abandoned task was reported";
    if (fs::exists(pidFile)) {
      pid_t reload = std::stoi(ReadFile(pidFile));
      EXPECT_TRUE(Alive(reload)) << "the running command is left alone";
      ::kill(-reload, SIGKILL);
    }
  }
}

// A reload that starts a server in the background, which keeps the output
// pipe open: the installation completes as soon as the reload shell is done,
// and the server it started keeps running.
void ReloadLeavesABackgroundChild() {
  TempDir dir;
  const fs::path pidFile = dir / "server.pid";
  DevServer server;
  server.PutCertificate(Record(6, "reload.example"));
  server.AddTask(6, "CERT_INSTALL");
  auto agent = StartAgent(
      server.BaseUrl(),
      ApacheTarget(6, dir.path(), "sleep 60 & echo $! > '" + pidFile.string() + "'; echo started"));
  const auto start = Clock::now();
  const bool reported = server.WaitForRequests("/task/[0-9]+/report", 1, 60s);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(fs::exists(pidFile)) << agent->Stdout();
  pid_t background = std::stoi(ReadFile(pidFile));
  EXPECT_TRUE(Alive(background));
  ::kill(background, SIGKILL);
  ASSERT_TRUE(reported) << "the reload held the task";
  EXPECT_LT(took, 30s);
  Note(fmt::format("task with a background reload child reported after {} ms",
                   std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(ReportOutcome(server.Requests("/task/[0-9]+/report")[0]["body"]), kCompleted);
}

struct FaultCase {
  const char* name;
  void (*run)();
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Each scenario is a test of its own, so that ctest lists it, runs it by name
// (ctest -R TricklingAnswer) and runs the scenarios side by side: the loop's
// pauses and the exchange deadline are real seconds in the shipped binary, and
// independent scenarios need not add theirs up. The gtest binary run by hand
// takes them one after another.
class FaultsTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultsTest, TheAgentOutlivesTheFaultAndStopsCleanly) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(
    Scenarios, FaultsTest,
    ::testing::Values(
        FaultCase{"StalledAnswer", StalledAnswer}, FaultCase{"ServerDownThenBack", ServerDownThenBack},
        FaultCase{"OneValueThenStall", OneValueThenStall}, FaultCase{"ResetMidAnswer", ResetMidAnswer},
        FaultCase{"Redirects", Redirects}, FaultCase{"ServerErrorsAndGarbage", ServerErrorsAndGarbage},
        FaultCase{"EndlessAnswer", EndlessAnswer}, FaultCase{"TricklingAnswer", TricklingAnswer},
        FaultCase{"AnswersAtTheBound", AnswersAtTheBound},
        FaultCase{"StopInTheMiddleOfATask", StopInTheMiddleOfATask},
        FaultCase{"ReloadLeavesABackgroundChild", ReloadLeavesABackgroundChild}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quendril::testing

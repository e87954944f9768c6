// The task loop and the heartbeat run on two threads and share the process-wide
// client and standard output. Here both run for real, through the shared
// client, against one loopback server, with their exchanges in flight at once.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "app/api/tasks/tasks.hpp"
#include "app/httpclient/client.hpp"
#include "app/manager/manager.hpp"
#include "tests/support/raw_server.hpp"
#include "tests/support/support.hpp"

namespace quendril::manager {
namespace {

using namespace std::chrono_literals;
using testing::RawServer;

// Holds the first request of each side until the other side's first request
// has arrived too, so the two are known to overlap.
class Rendezvous {
 public:
  // False when the other side did not come in time.
  bool Meet(int side) {
    std::unique_lock<std::mutex> lock(mu_);
    if (done_[side]) return true;
    done_[side] = true;
    cv_.notify_all();
    return cv_.wait_for(lock, 10s, [&] { return done_[1 - side]; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_[2] = {false, false};
};

RawServer::Reply KeepAlive(const std::string& body) {
  RawServer::Reply r{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
  r.close = false;
  return r;
}

std::string RequestLine(const std::string& request) {
  return request.substr(0, request.find(" HTTP/1.1\r\n"));
}
std::string BodyOf(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

// The shared client keeps its connections to the server open; it is replaced
// before the server goes, or the server would wait on them.
struct DefaultClientReset {
  ~DefaultClientReset() { httpclient::SetDefault(httpclient::New({})); }
};

TEST(SharedClientTest, TaskLoopAndHeartbeatUseTheDefaultClientAtOnce) {
  static constexpr int kTasks = 30;
  static constexpr int kBeats = 30;
  Rendezvous rendezvous;
  std::atomic<bool> overlapped{true};
  std::atomic<int> handedOut{0};
  RawServer server([&](const std::string& request) {
    std::string line = RequestLine(request);
    if (line == "POST /heartbeat") {
      if (!rendezvous.Meet(0)) overlapped = false;
      return KeepAlive("{}");
    }
    if (line == "GET /get-task") {
      if (!rendezvous.Meet(1)) overlapped = false;
      int id = ++handedOut;
      if (id > kTasks) return KeepAlive("{}");
      return KeepAlive(R"({"task":{"id":)" + std::to_string(id) +
                       R"(,"certificate_id":5,"task_type":"NOOP","status":"PENDING","priority":0}})");
    }
    return KeepAlive("{}");
  });
  DefaultClientReset reset;
  httpclient::SetDefault(httpclient::New({.url = server.URL(), .token = "agent-token"}));

  testing::CaptureStdout out;
  std::thread heartbeat([] {
    Tick(TickerDeps{
             .now = [] { return Clock::now(); },
             .sleepUntil = [](Clock::time_point t) { std::this_thread::sleep_until(t); },
             .beat = BeatOnce,
             .period = 2ms,
         },
         kBeats);
  });
  LoopDeps deps{
      .getTask = api::tasks::GetTask,
      .reportTask = SendReport,
      .sleep = [](Clock::duration) {},
      .handlers = {},
  };
  for (int i = 0; i < kTasks; ++i) PollOnce(deps);
  heartbeat.join();
  std::string printed = out.Take();

  EXPECT_TRUE(overlapped) << "the first heartbeat and the first poll were never in flight together";

  // Each side's lines arrive whole and in its own order, whatever the interleaving.
  std::istringstream lines(printed);
  std::string l;
  int beats = 0, nextTask = 1;
  while (std::getline(lines, l)) {
    if (l == "\xE2\x9D\xA4\xEF\xB8\x8F Heartbeat sent successfully ") {
      ++beats;
    } else {
      EXPECT_EQ(l, "*** TASK " + std::to_string(nextTask) + ", TYPE: NOOP");
      ++nextTask;
    }
  }
  EXPECT_EQ(beats, kBeats) << printed;
  EXPECT_EQ(nextTask, kTasks + 1) << printed;

  // Each request went out with its own thread's path and body.
  std::map<std::string, int> seen;
  std::set<std::string> reported;
  for (const std::string& request : server.Requests()) {
    std::string line = RequestLine(request);
    std::string body = BodyOf(request);
    EXPECT_NE(request.find("\r\nX-Qd-Agent-Token: agent-token\r\n"), std::string::npos) << request;
    if (line == "POST /heartbeat") {
      EXPECT_EQ(body, std::string(R"({"version":")") + QUENDRIL_VERSION + R"("})");
      ++seen["heartbeat"];
    } else if (line == "GET /get-task") {
      EXPECT_EQ(body, "");
      ++seen["poll"];
    } else if (line.starts_with("POST /task/")) {
      EXPECT_EQ(body, R"({"status":"failed","report":{"error":"unsupported task type: NOOP"}})") << line;
      ++seen["report"];
      reported.insert(line);
    } else {
      ADD_FAILURE() << "unexpected request " << line;
    }
  }
  EXPECT_EQ(seen, (std::map<std::string, int>{{"heartbeat", kBeats}, {"poll", kTasks}, {"report", kTasks}}));
  for (int id = 1; id <= kTasks; ++id) {
    EXPECT_TRUE(reported.contains("POST /task/" + std::to_string(id) + "/report")) << id;
  }
}

}  // namespace
}  // namespace quendril::manager

#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/raw_server.hpp"

namespace quendril::testing {

// An HTTP/1.1 answer as bytes: status line, Content-Length of the body (unless
// `headers` brings its own), "Connection: close", the extra header lines (each
// ending in "\r\n"), then the body.
std::string HttpBytes(const std::string& status, const std::string& body, const std::string& headers = "");

// A complete answer with that body, the connection closed after it.
RawServer::Reply Answer(const std::string& body, const std::string& status = "200 OK");

// A management server played from a script, for what the development server
// cannot send: bytes that are not UTF-8, answers cut off or never finished,
// redirect chains. Each request is answered by the first rule that still has
// turns and matches its method and whole path; without one, get-task finds no
// task, reports and heartbeats get 200 "{}", and the rest 404.
class ScriptServer {
 public:
  using Clock = std::chrono::steady_clock;
  struct Request {
    std::string method;
    std::string path;
    std::string body;
    Clock::time_point at;  // arrival
  };
  struct Rule {
    std::string method;
    std::string path;  // regular expression for the whole path
    int turns = 1;     // -1: every time
    std::function<RawServer::Reply(const std::string& path)> reply;
  };

  ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  void Add(Rule rule);
  void Add(const std::string& method, const std::string& path, RawServer::Reply reply, int turns = 1);

  std::string URL() const { return server_.URL(); }
  // The requests whose path matches `pathRegex` as a whole, in order of arrival.
  std::vector<Request> Requests(const std::string& pathRegex = ".*");
  // Waits until `count` such requests have arrived; false at the timeout.
  bool WaitFor(const std::string& pathRegex, size_t count, std::chrono::milliseconds timeout);

 private:
  RawServer::Reply answer(const std::string& raw);

  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<Rule> rules_;
  std::vector<Request> requests_;
  RawServer server_;  // last: its threads stop before the rest goes
};

}  // namespace quendril::testing

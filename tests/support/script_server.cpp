/*
 * Plays the server side of an HTTP conversation from a list of rules and records what was asked.
 * RawServer passes the raw bytes of a request to answer, which splits them, stores the request and
 * picks a rule under mu_, then wakes WaitFor. Tests add rules and read requests while the server
 * runs, so mu_ guards both lists.
 */
#include "tests/support/script_server.hpp"

#include <cctype>
#include <regex>

namespace quendril::testing {

std::string HttpBytes(const std::string& status, const std::string& body, const std::string& headers) {
  std::string head = "HTTP/1.1 " + status + "\r\n";
  // Header names ignore case, so the search uses a lowered copy while the headers go out as given.
  // A body of "{}" without either header gets "Content-Length: 2".
  std::string lower = headers;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("content-length:") == std::string::npos &&
      lower.find("transfer-encoding:") == std::string::npos) {
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return head + "Connection: close\r\n" + headers + "\r\n" + body;
}

RawServer::Reply Answer(const std::string& body, const std::string& status) {
  return {.bytes = HttpBytes(status, body, "Content-Type: application/json\r\n")};
}

// Since server_ is declared last, the mutex and lists the lambda reaches through this exist before
// a request can arrive.
ScriptServer::ScriptServer() : server_([this](const std::string& raw) { return answer(raw); }) {}

void ScriptServer::Add(Rule rule) {
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(rule));
}

void ScriptServer::Add(const std::string& method, const std::string& path, RawServer::Reply reply,
                       int turns) {
  Add(Rule{method, path, turns, [reply](const std::string&) { return reply; }});
}

std::vector<ScriptServer::Request> ScriptServer::Requests(const std::string& pathRegex) {
  const std::regex pattern(pathRegex);
  std::lock_guard lock(mu_);
  std::vector<Request> out;
  for (const auto& r : requests_) {
    if (std::regex_match(r.path, pattern)) out.push_back(r);
  }
  return out;
}

bool ScriptServer::WaitFor(const std::string& pathRegex, size_t count, std::chrono::milliseconds timeout) {
  const std::regex pattern(pathRegex);
  std::unique_lock lock(mu_);
  // The count covers requests that came before the call, so waiting late loses none.
  return arrived_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const auto& r : requests_) seen += std::regex_match(r.path, pattern) ? 1 : 0;
    return seen >= count;
  });
}

RawServer::Reply ScriptServer::answer(const std::string& raw) {
  Request request;
  request.at = Clock::now();
  const size_t lineEnd = raw.find("\r\n");
  const std::string line = raw.substr(0, lineEnd);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.find(' ', sp1 + 1);
  request.method = line.substr(0, sp1);
  // In "POST /task/7/report HTTP/1.1" the blanks are at 4 and 19, giving 14 characters of path. A
  // query string stays part of it, so rules must match that too.
  request.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd != std::string::npos) request.body = raw.substr(headEnd + 4);

  std::function<RawServer::Reply(const std::string&)> reply;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    for (auto& rule : rules_) {
      if (rule.turns == 0 || rule.method != request.method ||
          !std::regex_match(request.path, std::regex(rule.path))) {
        continue;
      }
      // A negative count is left alone and so never runs out; at 0 the rule is passed over and a
      // later match takes its place.
      if (rule.turns > 0) --rule.turns;
      reply = rule.reply;
      break;
    }
  }
  arrived_.notify_all();
  // Called on a copy after the lock is released, so a reply function may itself use Add or
  // Requests without deadlock.
  if (reply) return reply(request.path);
  static const std::regex kReport("/task/-?[0-9]+/report");
  if (request.method == "GET" && request.path == "/get-task") return Answer("{}");
  if (request.method == "POST" && (request.path == "/heartbeat" || std::regex_match(request.path, kReport))) {
    return Answer("{}");
  }
  return Answer(R"({"error":"no such endpoint"})", "404 Not Found");
}

}  // namespace quendril::testing

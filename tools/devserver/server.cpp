/*
 * Serves the agent protocol and an admin interface over HTTP or HTTPS, with one handler for every
 * registered method and path. Bind must succeed before Run, and it returns the URL with the real
 * port. Requests under /_admin/ go straight to handleAdmin; others are recorded in the shared
 * State, may meet a scripted fault, pass the token check and reach handleAgent. The record opened
 * by Begin is closed by one Finish on each way out. Helpers that return an empty optional for bad
 * input have already written the error answer, so their callers just return.
 */
#include "tools/devserver/server.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <regex>

namespace quendril::devserver {

namespace {

// Invalid UTF-8 (a recorded body, a header) is shown as U+FFFD rather than
// failing the whole answer; body_base64 keeps the exact bytes.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dump(body), "application/json");
}

void replyError(httplib::Response& res, int status, const std::string& message) {
  reply(res, status, Json{{"error", message}});
}

// Takes the whole text or nothing: "12x", "" and numbers beyond 64 bits give no value, while "-5"
// is accepted.
std::optional<int64_t> parseId(const std::string& text) {
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// Ports are stored in network byte order and are converted to compare with the request's. Other
// address families, such as Unix sockets, give -1.
int portOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return -1;
}

// The library gives handlers no socket, so the connection is found by its two
// ports among the process's descriptors; -1 when it is not there.
int connectionSocket(const httplib::Request& req) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto fd = parseId(entry.path().filename().string());
    if (!fd) continue;
    sockaddr_storage local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    int sock = static_cast<int>(*fd);
    // Descriptors that are not sockets fail here, and listening sockets fail the next call because
    // they have no peer.
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) continue;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) continue;
    if (portOf(local) == req.local_port && portOf(peer) == req.remote_port) return sock;
  }
  return -1;
}

// The pattern comes from the client, so a malformed one is caught and answered with 400 instead of
// leaving the handler as an exception.
std::optional<std::regex> pathFilter(const httplib::Request& req, httplib::Response& res) {
  try {
    return std::regex(req.get_param_value("path"));
  } catch (const std::regex_error& e) {
    replyError(res, 400, std::string("\"path\" is not a valid regular expression: ") + e.what());
    return std::nullopt;
  }
}

// An absent parameter gives the fallback, with no range check. No value means that the 400 is
// already written: with a range of 0 to 600000, "600001" and "abc" both end that way.
std::optional<int64_t> intParam(const httplib::Request& req, const char* name, int64_t fallback, int64_t min,
                                int64_t max, httplib::Response& res) {
  if (!req.has_param(name)) return fallback;
  auto value = parseId(req.get_param_value(name));
  if (!value || *value < min || *value > max) {
    replyError(res, 400,
               std::string("\"") + name + "\" must be a number from " + std::to_string(min) + " to " +
                   std::to_string(max));
    return std::nullopt;
  }
  return value;
}

std::optional<Json> parseBody(const httplib::Request& req, httplib::Response& res) {
  // With exceptions turned off, a parse failure comes back as a discarded value. An empty body is
  // a failure too.
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded()) {
    replyError(res, 400, "the body is not JSON");
    return std::nullopt;
  }
  return body;
}

// Headers the library adds to the request by itself; the client never sent them.
bool addedByLibrary(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

void logLine(const httplib::Request& req, const std::string& outcome) {
  std::string line = "devserver: " + req.method + " " + req.path + " -> " + outcome + "\n";
  // Written in one call, so lines from different worker threads do not mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

Server::Server(Options options, State& state, LocalCa& ca)
    : options_(std::move(options)), state_(state), ca_(ca) {}

// Defined here, where httplib.h is included and the type that http_ owns is complete.
Server::~Server() = default;

std::expected<std::string, std::string> Server::Bind() {
  std::string scheme = "http";
  if (options_.tls || !options_.tlsCert.empty()) {
    std::string cert = options_.tlsCert, key = options_.tlsKey;
    if (options_.tls) {
      auto pair = ca_.ServerPair();
      if (!pair) return std::unexpected(pair.error());
      cert = pair->first.string();
      key = pair->second.string();
    }
    // Checked first so that a wrong path gets a message naming the file; the test on the TLS
    // server below can only blame the pair.
    for (const auto& file : {cert, key}) {
      if (!std::filesystem::is_regular_file(file)) return std::unexpected("no such file: " + file);
    }
    auto tls = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!tls->is_valid()) return std::unexpected("cannot use " + cert + " and " + key + " as a TLS pair");
    http_ = std::move(tls);
    scheme = "https";
  } else {
    http_ = std::make_unique<httplib::Server>();
  }
  // Long polls and scripted delays hold a thread each.
  http_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // An answer goes out in more than one write; with Nagle's algorithm on, the
  // later write waits for the client's delayed acknowledgement, some 40 ms a request.
  http_->set_tcp_nodelay(true);
  // A client that polls and reports back to back keeps its one connection.
  http_->set_keep_alive_max_count(100000);
  // The listen address is an IPv6 one exactly when it holds a colon.
  if (options_.listen.find(':') != std::string::npos) http_->set_address_family(AF_INET6);
  // Routing is left to handle, so that unknown paths are recorded and can meet scripted faults as
  // well.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  http_->Get(".*", handler)
      .Post(".*", handler)
      .Put(".*", handler)
      .Patch(".*", handler)
      .Delete(".*", handler)
      .Options(".*", handler);

  int port = options_.port;
  // The system picks the port, and the chosen number goes into the returned URL; the 0 in the
  // options stays as it was.
  if (port == 0) {
    port = http_->bind_to_any_port(options_.listen);
    if (port < 0) return std::unexpected("cannot listen on " + options_.listen);
  } else if (!http_->bind_to_port(options_.listen, port)) {
    return std::unexpected("cannot listen on " + options_.listen + " port " + std::to_string(port));
  }
  return scheme + "://" + UrlHost(options_.listen) + ":" + std::to_string(port);
}

bool Server::Run() { return http_->listen_after_bind(); }

void Server::Stop() {
  // The state is told first, because Run returns only after the worker threads finish and those
  // may be waiting inside a State call. The test below allows for a Stop before Bind has made the
  // server.
  state_.Shutdown();
  if (http_) http_->stop();
}

void Server::handle(const httplib::Request& req, httplib::Response& res) {
  // Admin calls leave before the recording, the faults and the token check, so inspecting the
  // server neither adds to the record nor uses up a fault.
  if (req.path.starts_with("/_admin/")) {
    handleAdmin(req, res);
    return;
  }

  RecordedRequest record;
  record.method = req.method;
  record.path = req.path;
  record.target = req.target;
  for (const auto& [name, value] : req.headers) {
    if (!addedByLibrary(name)) record.headers.emplace_back(name, value);
  }
  record.body = req.body;
  record.tls = req.ssl != nullptr;
  record.received = std::chrono::system_clock::now();
  // Recorded before anything can refuse or drop the request, so those show up too. The returned
  // number ties the later Finish to this entry.
  size_t seq = state_.Begin(std::move(record));

  if (auto fault = state_.TakeFault(req.method, req.path)) {
    // A fault with only a delay falls through after the sleep and gets the normal answer.
    if (fault->delayMs > 0) state_.Sleep(std::chrono::milliseconds(fault->delayMs));
    if (fault->drop) {
      // Recorded before the shutdown: the client sees the connection end at
      // once and may ask for the record straight away.
      int sock = connectionSocket(req);
      // Status 0 stands for no answer, and the last argument tells whether a socket was found to
      // cut.
      state_.Finish(seq, 0, sock >= 0);
      // Shut down before any answer is written: the client sees the connection
      // end without a status line.
      if (sock >= 0) ::shutdown(sock, SHUT_RDWR);
      logLine(req, sock >= 0 ? "dropped" : "drop failed");
      return;
    }
    // Either part is enough: a status of 503 alone sends an empty body, and a body alone goes out
    // with 200.
    if (fault->status || fault->body) {
      res.status = fault->status.value_or(200);
      res.set_content(fault->body.value_or(""), fault->contentType);
      state_.Finish(seq, res.status, false);
      logLine(req, std::to_string(res.status) + " (scripted)");
      return;
    }
  }

  // With a token set, the header must occur exactly once. get_header_value reads just the first,
  // so a second header would otherwise pass unnoticed; two correct ones still give 401.
  bool tokenOk = !options_.token || (req.get_header_value_count("X-QD-AGENT-TOKEN") == 1 &&
                                     req.get_header_value("X-QD-AGENT-TOKEN") == *options_.token);
  if (tokenOk) {
    handleAgent(req, res);
  } else {
    replyError(res, 401, "invalid agent token");
  }
  state_.Finish(seq, res.status, false);
  logLine(req, std::to_string(res.status));
}

void Server::handleAgent(const httplib::Request& req, httplib::Response& res) {
  // Compiled once and shared by the worker threads, which only read them. regex_match needs the
  // whole path to fit, so a trailing slash does not match.
  static const std::regex kReport("/task/(-?[0-9]+)/report");
  static const std::regex kCertificate("/certificates/(-?[0-9]+)(/files|/csr)?");
  std::smatch m;

  if (req.method == "POST" && req.path == "/heartbeat") {
    auto body = parseBody(req, res);
    if (!body) return;
    state_.AddHeartbeat(*body);
    reply(res, 200, Json::object());
    return;
  }
  if (req.method == "GET" && req.path == "/get-task") {
    auto task = state_.NextTask();
    // An empty object tells the agent that there is no task.
    reply(res, 200, task ? Json{{"task", ToJson(*task)}} : Json::object());
    return;
  }
  if (req.method == "POST" && std::regex_match(req.path, m, kReport)) {
    auto id = parseId(m[1]);
    auto body = parseBody(req, res);
    // The pattern admits any run of digits, so an id such as 9223372036854775808, one past the
    // 64-bit limit, matches but has no value. That 404 replaces a 400 that parseBody may have
    // written.
    if (!id || !body) {
      if (!id) replyError(res, 404, "no such task");
      return;
    }
    state_.AddReport(*id, *body);
    reply(res, 200, Json::object());
    return;
  }
  if (std::regex_match(req.path, m, kCertificate)) {
    auto id = parseId(m[1]);
    // Empty when the optional group took no part in the match, which is the plain /certificates/N
    // form. A tail with the wrong method falls through to the 404 at the end.
    std::string tail = m[2];
    if (id && tail.empty() && req.method == "GET") {
      auto cert = state_.Certificate(*id);
      cert ? reply(res, 200, ToJson(*cert, false)) : replyError(res, 404, "no such certificate");
      return;
    }
    if (id && tail == "/files" && req.method == "GET") {
      auto cert = state_.Certificate(*id);
      cert ? reply(res, 200, ToJson(*cert, true)) : replyError(res, 404, "no such certificate");
      return;
    }
    if (id && tail == "/csr" && req.method == "PATCH") {
      uploadCsr(*id, req, res);
      return;
    }
  }
  replyError(res, 404, "no such endpoint: " + req.method + " " + req.path);
}

void Server::uploadCsr(int64_t id, const httplib::Request& req, httplib::Response& res) {
  // Looked up before the body is read, so an unknown id gives 404 whatever was sent. The stored
  // common name also becomes the DNS name of the new certificate.
  auto cert = state_.Certificate(id);
  if (!cert) {
    replyError(res, 404, "no such certificate");
    return;
  }
  auto body = parseBody(req, res);
  if (!body) return;
  // The order matters: operator[] throws on a value such as an array and would insert a null for a
  // missing key, so both are ruled out before it is used.
  if (!body->is_object() || !body->contains("csr") || !(*body)["csr"].is_string()) {
    replyError(res, 400, "the body must be an object with the string \"csr\"");
    return;
  }
  std::string csr = (*body)["csr"].get<std::string>();
  auto issued = ca_.Issue(csr, cert->commonName, 90);
  if (!issued) {
    // A request that fails verification is the client's error; other failures, such as openssl not
    // starting, are the server's.
    bool badRequest = issued.error().starts_with("the CSR does not verify");
    replyError(res, badRequest ? 400 : 500, issued.error());
    return;
  }
  auto updated = state_.StoreIssued(
      IssuedRecord{id, csr, issued->certPem, issued->subject, issued->serial, issued->notAfter},
      ca_.CertPem());
  // Tested again because the first lookup says nothing about the entry once the signing is done.
  updated ? reply(res, 200, ToJson(*updated, false)) : replyError(res, 404, "no such certificate");
}

void Server::handleAdmin(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  const std::string& method = req.method;

  if (path == "/_admin/tasks" && method == "POST") {
    auto body = parseBody(req, res);
    if (!body) return;
    // Conversion comes before any change to the state, so a rejected body adds nothing.
    // Certificates and faults below follow the same pattern.
    auto task = TaskFromJson(*body);
    task ? reply(res, 200, Json{{"id", state_.AddTask(*task)}}) : replyError(res, 400, task.error());
    return;
  }
  if (path == "/_admin/certificates" && method == "POST") {
    auto body = parseBody(req, res);
    if (!body) return;
    auto cert = CertificateFromJson(*body);
    cert ? reply(res, 200, Json{{"id", state_.PutCertificate(*cert)}}) : replyError(res, 400, cert.error());
    return;
  }
  if (path == "/_admin/faults" && method == "POST") {
    auto body = parseBody(req, res);
    if (!body) return;
    auto fault = FaultFromJson(*body);
    fault ? reply(res, 200, Json{{"id", state_.AddFault(*fault)}}) : replyError(res, 400, fault.error());
    return;
  }
  if (path == "/_admin/faults" && method == "DELETE") {
    state_.ClearFaults();
    reply(res, 200, Json::object());
    return;
  }
  if (path == "/_admin/requests" && method == "GET") {
    // Left empty when no path is given, which is passed on as no filter. That is why a failed
    // pattern has to be caught inside the branch.
    std::optional<std::regex> filter;
    if (req.has_param("path")) {
      filter = pathFilter(req, res);
      if (!filter) return;
    }
    reply(res, 200, Json{{"requests", state_.Requests(filter)}});
    return;
  }
  if (path == "/_admin/requests" && method == "DELETE") {
    state_.ClearRequests();
    reply(res, 200, Json::object());
    return;
  }
  if (path == "/_admin/state" && method == "GET") {
    reply(res, 200, state_.Snapshot());
    return;
  }
  if (path == "/_admin/wait" && method == "GET") {
    // Here the default is a real pattern, so an empty filter can only mean that the 400 is already
    // written.
    auto filter = req.has_param("path") ? pathFilter(req, res) : std::optional<std::regex>(".*");
    if (!filter) return;
    auto count = intParam(req, "count", 1, 0, 1'000'000, res);
    if (!count) return;
    // Ten seconds by default and ten minutes at most; the wait holds one of the 32 pool threads
    // all that time.
    auto timeout = intParam(req, "timeout_ms", 10'000, 0, 600'000, res);
    if (!timeout) return;
    bool arrived = req.get_param_value("arrived") == "1";
    size_t seen =
        state_.WaitFor(*filter, static_cast<size_t>(*count), std::chrono::milliseconds(*timeout), arrived);
    // With count=3 and two matches at the timeout the answer is 408 with count 2 and reached
    // false. A count of 0 is reached at any number seen.
    bool reached = seen >= static_cast<size_t>(*count);
    reply(res, reached ? 200 : 408, Json{{"count", seen}, {"reached", reached}});
    return;
  }
  replyError(res, 404, "no such admin endpoint: " + method + " " + path);
}

}  // namespace quendril::devserver

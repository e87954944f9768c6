// The development server is the agent's peer in every end-to-end test: these
// tests hold it to the contract the agent relies on, and to the admin API the
// other tests drive it through.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "tests/support/e2e.hpp"
#include "tests/support/support.hpp"

namespace quendril::testing {
namespace {

using nlohmann::json;

// A fresh 2048-bit RSA key and a CSR for `commonName`, made with openssl.
struct CsrFiles {
  std::filesystem::path key;
  std::filesystem::path csr;
};

// The files have fixed names, so a second call with the same `dir` overwrites the first pair. A
// failing openssl is only an EXPECT: the caller still gets both paths, even if nothing was written
// there.
CsrFiles MakeCsr(const TempDir& dir, const std::string& commonName) {
  CsrFiles files{dir / "request.key", dir / "request.csr"};
  // `-nodes` leaves the key without a passphrase, so openssl never stops to ask for one. The
  // request carries a subject and no subjectAltName; the issuing test relies on that.
  auto made =
      RunProgram({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", files.key.string(),
                  "-out", files.csr.string(), "-subj", "/C=ES/O=Quendril Test/CN=" + commonName});
  EXPECT_EQ(made.status, 0) << made.output;
  return files;
}

// Runs openssl with an argument list, so paths need no quoting. A non-zero exit is recorded as a
// failure and the output is still returned, which means callers check the exit status simply by
// calling this.
std::string OpensslOut(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = RunProgram(argv);
  EXPECT_EQ(run.status, 0) << run.output;
  return run.output;
}

TEST(DevServerTest, AgentCallsNeedTheExactToken) {
  DevServer server;
  // Certificate 1 must exist, or the row with the right token would get 404 instead of 200 on both
  // certificate paths.
  server.PutCertificate({{"id", 1}, {"common_name", "a.example.test"}});
  server.AddTask(1, "CERT_INSTALL");

  // `std::nullopt` sends no header at all, while an empty string adds the header with an empty
  // value. They are separate cases because a server could easily mistake one for the other.
  struct Case {
    const char* name;
    std::optional<std::string> token;
    long want;
  };
  const Case cases[] = {
      {"no header", std::nullopt, 401},        {"empty value", "", 401},
      {"another token", "agent-token-2", 401}, {"other letter case", "AGENT-TOKEN", 401},
      {"the token", "agent-token", 200},
  };
  const std::pair<const char*, const char*> calls[] = {
      {"GET", "/certificates/1"}, {"GET", "/certificates/1/files"}, {"POST", "/heartbeat"}};
  // Five tokens times three calls make 15 requests. They go through `Http` rather than
  // `server.Call`, which adds the valid token by itself.
  for (const auto& c : cases) {
    for (const auto& [method, path] : calls) {
      HttpRequest request{
          .method = method, .url = server.BaseUrl() + path, .body = R"({"version":"v1.2.2"})"};
      if (c.token) request.headers.emplace_back("X-QD-AGENT-TOKEN", *c.token);
      EXPECT_EQ(Http(request).status, c.want) << c.name << ": " << method << " " << path;
    }
  }
  // A refused poll must not use up the queued task.
  EXPECT_EQ(Http({.url = server.BaseUrl() + "/get-task"}).status, 401);
  // The task queued at the top has to be there still: the poll with the lower-case header below
  // expects to receive it.
  EXPECT_EQ(server.State()["pending_tasks"].size(), 1u);
  // Header names are not case-sensitive on the wire.
  HttpAnswer lower =
      Http({.url = server.BaseUrl() + "/get-task", .headers = {{"x-qd-agent-token", "agent-token"}}});
  EXPECT_EQ(lower.status, 200);
  EXPECT_EQ(json::parse(lower.body)["task"]["certificate_id"], 1);
}

TEST(DevServerTest, HandsOutTasksInOrderEachOnceThenAnEmptyObject) {
  DevServer server;
  // The first and third task share certificate 5, so a server that merged or regrouped tasks by
  // certificate would fail the order check below.
  int64_t first = server.AddTask(5, "CSR_UPDATE");
  int64_t second = server.AddTask(6, "CERT_INSTALL");
  int64_t third = server.AddTask(5, "CERT_INSTALL");
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);

  const std::tuple<int64_t, int64_t, const char*> want[] = {
      {first, 5, "CSR_UPDATE"}, {second, 6, "CERT_INSTALL"}, {third, 5, "CERT_INSTALL"}};
  for (const auto& [id, certificateId, type] : want) {
    HttpAnswer answer = server.Call("GET", "/get-task");
    // ASSERT rather than EXPECT, because `json::parse` throws on the empty body of a call that got
    // no answer.
    ASSERT_EQ(answer.status, 200) << answer.error;
    json task = json::parse(answer.body)["task"];
    EXPECT_EQ(task["id"], id);
    EXPECT_EQ(task["certificate_id"], certificateId);
    EXPECT_EQ(task["task_type"], type);
    EXPECT_TRUE(task["status"].is_string());
    EXPECT_TRUE(task["priority"].is_number_integer());
  }
  // Polling twice shows that an empty queue is a lasting state and not a one-time answer. The body
  // is compared as text, so other spacing than `{}` would fail.
  for (int i = 0; i < 2; ++i) {
    HttpAnswer empty = server.Call("GET", "/get-task");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "{}");
  }
  // A poll moves a task from `pending_tasks` to `handed_out`, in the order of the polls: from 3
  // and 0 at the start to 0 and 3 here.
  json state = server.State();
  EXPECT_EQ(state["pending_tasks"].size(), 0u);
  ASSERT_EQ(state["handed_out"].size(), 3u);
  EXPECT_EQ(state["handed_out"][0]["id"], first);
}

TEST(DevServerTest, RecordsEveryAgentRequestAndAnswersReports) {
  DevServer server;
  const std::string report =
      R"({"status":"failed","report":{"error":"a \u003cb\u003e","installations_results":[{"id":"web","type":"apache","duration_ms":3,"message":""}]}})";
  HttpAnswer answer = server.Call("POST", "/task/42/report", report);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{}");
  EXPECT_EQ(server.Call("POST", "/heartbeat", R"({"version":"v1.2.2"})").status, 200);
  EXPECT_EQ(server.Call("GET", "/no/such/endpoint").status, 404);
  // Not JSON: refused, and still recorded as it came.
  EXPECT_EQ(server.Call("POST", "/task/43/report", "{\"status\":").status, 400);

  json requests = server.Requests();
  // The loop below runs over `requests` but indexes `want`, which has four entries, so any other
  // count must end the test here.
  ASSERT_EQ(requests.size(), 4u);
  const std::tuple<const char*, const char*, long> want[] = {{"POST", "/task/42/report", 200},
                                                             {"POST", "/heartbeat", 200},
                                                             {"GET", "/no/such/endpoint", 404},
                                                             {"POST", "/task/43/report", 400}};
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& [method, path, status] = want[i];
    EXPECT_EQ(requests[i]["method"], method) << i;
    EXPECT_EQ(requests[i]["path"], path) << i;
    EXPECT_EQ(requests[i]["status"], status) << i;
  }
  const json& first = requests[0];
  EXPECT_EQ(first["body"], report);
  EXPECT_EQ(first["tls"], false);
  // Headers are recorded as a list of name and value pairs. The map makes them easy to look up; if
  // a name came twice, the last value would win.
  std::map<std::string, std::string> headers;
  for (const auto& h : first["headers"]) headers[h[0]] = h[1];
  EXPECT_EQ(headers["X-QD-AGENT-TOKEN"], "agent-token");
  EXPECT_EQ(headers["Content-Type"], "application/json");
  EXPECT_EQ(headers["Content-Length"], std::to_string(report.size()));
  // `count` is used because `headers[...]` would insert the missing name. In the checks above that
  // insertion is harmless: an absent header reads as an empty string and fails the comparison.
  EXPECT_EQ(headers.count("REMOTE_ADDR"), 0u) << "only what the client sent";

  // Both reports match, the refused one for task 43 included, since the log holds requests
  // whatever their answer was.
  EXPECT_EQ(server.Requests("/task/[0-9]+/report").size(), 2u);
  EXPECT_EQ(server.Requests("/task").size(), 0u) << "the pattern matches whole paths";

  json state = server.State();
  // Only one report against two logged requests: the body for task 43 was not JSON, so it is in
  // the request log but not among the accepted reports.
  ASSERT_EQ(state["reports"].size(), 1u);
  EXPECT_EQ(state["reports"][0]["task_id"], 42);
  EXPECT_EQ(state["reports"][0]["body"], json::parse(report));
  EXPECT_EQ(state["heartbeats"], json::parse(R"([{"version":"v1.2.2"}])"));

  // Neither the clearing nor the listing that follows may leave an entry of its own in the log.
  server.ClearRequests();
  EXPECT_TRUE(server.Requests().empty());
}

TEST(DevServerTest, KeepsBodyBytesThatAreNotUtf8) {
  DevServer server;
  // The two bytes in the middle can't occur in UTF-8, and the recorded request is itself handed
  // over as JSON, which can't carry them as they are.
  const std::string body = "{\"version\":\"\xff\xfe\"}";
  // The status is left open on purpose: this test is about the record, not about how such a
  // heartbeat is answered.
  server.Call("POST", "/heartbeat", body);
  json recorded = server.Requests("/heartbeat").at(0);
  // The exact bytes survive here. The body has 16 of them, which base64 writes as six groups of
  // four characters, 24 in all, the last group padded with `==`.
  EXPECT_EQ(recorded["body_base64"], "eyJ2ZXJzaW9uIjoi//4ifQ==");
  // The readable copy is lossy: each of the two invalid bytes becomes one U+FFFD, whose UTF-8 form
  // is EF BF BD.
  EXPECT_EQ(recorded["body"], "{\"version\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(DevServerTest, ServesCertificateRecordsAndFiles) {
  // Certificate 3 and its task come from the seed at start, certificate 7 from the admin API
  // afterwards. Both ways in have to end in the same store, and the later one must not displace
  // the seeded data.
  DevServer server(
      {.seed = R"({"certificates":[{"id":3,"common_name":"seeded.example.test","status":"ACTIVE"}],
                                "tasks":[{"certificate_id":3,"task_type":"CERT_INSTALL"}]})"});
  server.PutCertificate(
      {{"id", 7},
       {"common_name", "www.example.test"},
       {"status", "ACTIVE"},
       {"cert_expiry_date_timestamp", "2030-01-02T03:04:05Z"},
       {"cert_expiry_days", 42},
       {"files", {{"cert", "C"}, {"chain", "CH"}, {"fullchain", "CCH"}, {"privkey", "K"}}}});

  HttpAnswer record = server.Call("GET", "/certificates/7");
  ASSERT_EQ(record.status, 200);
  // The whole object is compared, so this also shows that the record leaves out `files`, private
  // key included. Key order doesn't matter to the comparison.
  EXPECT_EQ(json::parse(record.body),
            json::parse(R"({"id":7,"status":"ACTIVE","common_name":"www.example.test",
      "cert_expiry_date_timestamp":"2030-01-02T03:04:05Z","cert_expiry_days":42})"));

  HttpAnswer files = server.Call("GET", "/certificates/7/files");
  ASSERT_EQ(files.status, 200);
  // `certpfx` was never set and still appears, as an empty string: a missing file is served as
  // empty, not left out.
  EXPECT_EQ(json::parse(files.body)["files"],
            json::parse(R"({"cert":"C","chain":"CH","fullchain":"CCH","certpfx":"","privkey":"K"})"));

  HttpAnswer seeded = server.Call("GET", "/certificates/3");
  ASSERT_EQ(seeded.status, 200);
  EXPECT_EQ(json::parse(seeded.body)["common_name"], "seeded.example.test");
  EXPECT_EQ(json::parse(server.Call("GET", "/get-task").body)["task"]["certificate_id"], 3);

  // The last id has 20 digits and exceeds the largest 64-bit integer, 9223372036854775807 for a
  // signed one. It has to count as an unknown certificate, not wrap round to another id or break
  // the request.
  for (const char* path :
       {"/certificates/8", "/certificates/8/files", "/certificates/99999999999999999999"}) {
    EXPECT_EQ(server.Call("GET", path).status, 404) << path;
  }
}

TEST(DevServerTest, IssuesACertificateForAnUploadedCsrFromItsCa) {
  TempDir dir;
  DevServer server;
  // The old PFX and key are there to be cleared: after issuing they would no longer match the new
  // certificate.
  server.PutCertificate({{"id", 9},
                         {"common_name", "api.example.test"},
                         {"status", "PENDING_CSR"},
                         {"files", {{"certpfx", "OLD-PFX"}, {"privkey", "OLD-KEY"}}}});
  CsrFiles request = MakeCsr(dir, "api.example.test");
  // Only the request is uploaded. Its key stays in `dir`, which is why the server can't offer a
  // `privkey` afterwards.
  std::string csr = ReadFile(request.csr);

  // `dump()` escapes the line breaks of the PEM text; pasting it into a JSON string by hand would
  // give an invalid body.
  HttpAnswer answer = server.Call("PATCH", "/certificates/9/csr", json{{"csr", csr}}.dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  json record = json::parse(answer.body);
  EXPECT_EQ(record["id"], 9);
  EXPECT_EQ(record["common_name"], "api.example.test");
  EXPECT_TRUE(record["cert_expiry_date_timestamp"].is_string());

  json files = json::parse(server.Call("GET", "/certificates/9/files").body)["files"];
  std::string ca = ReadFile(server.CaFile());
  EXPECT_EQ(files["chain"], ca);
  // The full chain is the certificate followed directly by the CA, with nothing put between them.
  EXPECT_EQ(files["fullchain"], files["cert"].get<std::string>() + ca);
  EXPECT_EQ(files["privkey"], "") << "a key set before belongs to the previous certificate";
  EXPECT_EQ(files["certpfx"], "");

  // openssl reads the certificate from a file, so the served text is written out first and all
  // checks below run on exactly what an agent would download.
  WriteFile(dir / "issued.pem", files["cert"]);
  std::string cert = (dir / "issued.pem").string();
  EXPECT_EQ(OpensslOut({"verify", "-CAfile", server.CaFile(), cert}), cert + ": OK\n");
  // RFC 2253 prints a subject from its last part to its first, so the `/C=ES/O=.../CN=...` of the
  // request comes back with CN in front.
  EXPECT_EQ(OpensslOut({"x509", "-in", cert, "-noout", "-subject", "-nameopt", "RFC2253"}),
            "subject=CN=api.example.test,O=Quendril Test,C=ES\n");
  // The request asked for no alternative name, so this DNS entry must have been added by the
  // server when it issued the certificate.
  EXPECT_NE(
      OpensslOut({"x509", "-in", cert, "-noout", "-ext", "subjectAltName"}).find("DNS:api.example.test"),
      std::string::npos);
  // `-checkend` takes seconds: 89 * 86400 = 7689600. A certificate that expires sooner makes
  // openssl exit with 1, which `OpensslOut` reports as well.
  EXPECT_EQ(OpensslOut({"x509", "-in", cert, "-noout", "-checkend", std::to_string(89 * 86400)}),
            "Certificate will not expire\n");
  EXPECT_EQ(OpensslOut({"x509", "-in", cert, "-noout", "-pubkey"}),
            OpensslOut({"pkey", "-in", request.key.string(), "-pubout"}))
      << "issued for the uploaded request's key";

  json issued = server.State()["issued"];
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0]["certificate_id"], 9);
  // The request is kept as uploaded, so other tests can compare it byte for byte with what the
  // agent holds.
  EXPECT_EQ(issued[0]["csr"], csr);
}

TEST(DevServerTest, RefusesCsrUploadsItCannotIssue) {
  TempDir dir;
  DevServer server;
  server.PutCertificate({{"id", 9}, {"common_name", "api.example.test"}});
  std::string csr = ReadFile(MakeCsr(dir, "api.example.test").csr);
  // The PEM header line is 35 characters long, so `find` gives 35 and the changed character is at
  // 95, still in the first line of base64. One letter replaces another, so length and PEM form
  // stay valid and only the content differs from what was signed.
  std::string tampered = csr;
  // A byte inside the public key: the self-signature no longer matches.
  tampered[tampered.find('\n') + 60] = tampered[tampered.find('\n') + 60] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string path;
    std::string body;
    long want;
  };
  // The row for the unknown certificate sends the intact request, so its 404 can only come from
  // the id. The other rows use the existing certificate 9, so their 400 can only come from the
  // body.
  const Case cases[] = {
      {"tampered request", "/certificates/9/csr", json{{"csr", tampered}}.dump(), 400},
      {"not a PEM request", "/certificates/9/csr", R"({"csr":"hello"})", 400},
      {"body not JSON", "/certificates/9/csr", "csr=", 400},
      {"csr not a string", "/certificates/9/csr", R"({"csr":1})", 400},
      {"unknown certificate", "/certificates/10/csr", json{{"csr", csr}}.dump(), 404},
  };
  for (const auto& c : cases) {
    HttpAnswer answer = server.Call("PATCH", c.path, c.body);
    EXPECT_EQ(answer.status, c.want) << c.name << ": " << answer.body;
    // Every refusal has to explain itself in JSON with an `error` string. A body that isn't JSON
    // makes `parse` throw, which fails the test too.
    EXPECT_TRUE(json::parse(answer.body)["error"].is_string()) << c.name;
  }
  // After five refusals nothing may be left behind, neither an entry in the issue log nor a
  // certificate on record 9.
  EXPECT_TRUE(server.State()["issued"].empty());
  EXPECT_EQ(json::parse(server.Call("GET", "/certificates/9/files").body)["files"]["cert"], "");
}

TEST(DevServerTest, PlaysScriptedFaultsThenAnswersNormally) {
  struct Case {
    const char* name;
    Fault fault;
    int faulted;       // answers the fault changes
    long status;       // of a faulted answer; 0 for no answer
    std::string body;  // of a faulted answer, when the fault sets it
  };
  // A fault without `count` applies once, and one with a body but no status answers 200. The path
  // is a regular expression, as `/get-t.*` shows. In the last two rows the fault doesn't match the
  // poll, so `faulted` is 0 and their status and body are never read.
  const Case cases[] = {
      {"status", {.path = "/get-task", .status = 503}, 1, 503, ""},
      {"status and body twice",
       {.path = "/get-task", .count = 2, .status = 500, .body = "oops"},
       2,
       500,
       "oops"},
      {"raw body", {.path = "/get-t.*", .body = R"({"task":{"id":"7"}})"}, 1, 200, R"({"task":{"id":"7"}})"},
      {"drop", {.path = "/get-task", .drop = true}, 1, 0, ""},
      {"other method", {.path = "/get-task", .method = "POST", .status = 500}, 0, 0, ""},
      {"other path", {.path = "/heartbeat", .status = 500}, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new server, so that no unused fault or task can reach the next one. The two
    // rows that never match would otherwise leave theirs behind.
    DevServer server;
    server.AddTask(1, "CERT_INSTALL");
    server.AddFault(c.fault);
    // With `count = 2`, polls one and two get 500 and "oops", the third gets the task, and the log
    // ends with three entries.
    for (int i = 0; i < c.faulted; ++i) {
      HttpAnswer answer = server.Call("GET", "/get-task");
      EXPECT_EQ(answer.status, c.status);
      // Status 0 means that no HTTP answer came at all, so the client must have an error text
      // instead.
      if (c.status == 0) {
        EXPECT_FALSE(answer.error.empty());
      }
      EXPECT_EQ(answer.body, c.body);
    }
    EXPECT_EQ(server.State()["pending_tasks"].size(), 1u) << "a scripted answer hands out no task";
    HttpAnswer normal = server.Call("GET", "/get-task");
    EXPECT_EQ(normal.status, 200) << normal.error;
    EXPECT_EQ(json::parse(normal.body)["task"]["certificate_id"], 1);
    json recorded = server.Requests("/get-task");
    // Dropped requests are logged like the others, hence `faulted + 1` entries: the altered polls
    // and the normal one.
    ASSERT_EQ(recorded.size(), static_cast<size_t>(c.faulted + 1));
    // Both conditions are needed: the two rows that never match also have status 0, yet their
    // first request was answered. Only the "drop" row gives true.
    EXPECT_EQ(recorded[0]["dropped"], c.faulted > 0 && c.status == 0);
  }
}

TEST(DevServerTest, DelaysAnAnswerWithoutChangingIt) {
  DevServer server;
  server.AddTask(4, "CSR_UPDATE");
  // A delay is enough to make a fault, and unlike a scripted status, body or drop it leaves the
  // normal answer in place: the poll below still takes the task.
  server.AddFault({.path = "/get-task", .delayMs = 300});
  auto start = std::chrono::steady_clock::now();
  HttpAnswer answer = server.Call("GET", "/get-task");
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Only a lower bound is checked, so a slow machine can't fail the test. The steady clock keeps
  // changes of the system time out of the measurement.
  EXPECT_GE(elapsed, 300ms);
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(json::parse(answer.body)["task"]["certificate_id"], 4);

  // Only the scripted answer waits; a delay the client gives up on still counts as one.
  server.AddFault({.path = "/heartbeat", .delayMs = 400});
  HttpAnswer gaveUp = Http({.method = "POST",
                            .url = server.BaseUrl() + "/heartbeat",
                            .body = "{}",
                            .headers = {{"X-QD-AGENT-TOKEN", "agent-token"}},
                            .timeout = 100ms});
  EXPECT_EQ(gaveUp.status, 0);
  // The client leaves after 100 ms of a 400 ms delay, so the server may not have recorded the
  // request yet. The check therefore waits for it instead of reading the log at once.
  EXPECT_TRUE(server.WaitForRequests("/heartbeat", 1, 10s));
  EXPECT_EQ(server.Call("POST", "/heartbeat", "{}").status, 200);
}

TEST(DevServerTest, WaitsForRequestsUntilTheyArriveOrTheTimeout) {
  DevServer server;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server.WaitForRequests("/heartbeat", 1, 50ms));
  // The limit is far above the 50 ms asked for: it catches a wait that ignores its timeout, not
  // one that is a little late.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  // The requests go out once the server holds the wait, so that they arrive
  // while it waits.
  bool heldTheWait = false;
  // The thread writes `heldTheWait` through its reference capture, and the main thread reads it
  // only after `join`, so no lock is needed. If the wait never shows within 30 s, the heartbeats
  // are sent anyway and the main thread is released.
  std::thread agent([&] {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!(heldTheWait = server.State()["waiting"] == 1) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    server.Call("POST", "/heartbeat", "{}");
    server.Call("POST", "/heartbeat", "{}");
  });
  // Two are asked for, so the first heartbeat alone must not end the wait.
  EXPECT_TRUE(server.WaitForRequests("/heartbeat", 2, 30s));
  agent.join();
  EXPECT_TRUE(heldTheWait) << "the server never showed the wait";
  EXPECT_EQ(server.State()["waiting"], 0) << "an answered wait still counts";
  // Requests that came earlier count towards a wait. Two are in the log, so asking for a third
  // runs into the timeout.
  EXPECT_FALSE(server.WaitForRequests("/heartbeat", 3, 10ms));
}

TEST(DevServerTest, ServesHttpsWithACertificateFromItsOwnCa) {
  DevServer server({.tls = true});
  // ASSERT, because the `localhost` check further down replaces the address in this URL, and
  // `replace` would throw if it were not found.
  ASSERT_TRUE(server.BaseUrl().starts_with("https://127.0.0.1:")) << server.BaseUrl();
  HttpAnswer trusted = server.Call("GET", "/get-task");
  EXPECT_EQ(trusted.status, 200) << trusted.error;
  EXPECT_EQ(server.Requests("/get-task").at(0)["tls"], true);

  // Without its CA the certificate is not trusted.
  HttpAnswer untrusted =
      Http({.url = server.BaseUrl() + "/get-task", .headers = {{"X-QD-AGENT-TOKEN", "agent-token"}}});
  // The handshake fails before any HTTP is exchanged, so there is no status to report, only an
  // error.
  EXPECT_EQ(untrusted.status, 0);
  EXPECT_FALSE(untrusted.error.empty());
  // The name "localhost" is in the certificate as well.
  std::string local = server.BaseUrl();
  local.replace(local.find("127.0.0.1"), 9, "localhost");
  EXPECT_EQ(Http({.url = local + "/get-task",
                  .headers = {{"X-QD-AGENT-TOKEN", "agent-token"}},
                  .caFile = server.CaFile()})
                .status,
            200);
}

TEST(DevServerTest, ServesHttpsWithAGivenPair) {
  TempDir dir;
  std::string key = (dir / "k.pem").string(), cert = (dir / "c.pem").string();
  // The certificate signs itself, so the same file serves as server certificate and as trust
  // anchor. The IP entry in subjectAltName is needed because the client connects to an address,
  // not a name.
  OpensslOut({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
              key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
              "subjectAltName=IP:127.0.0.1"});
  DevServer server({.tlsCert = cert, .tlsKey = key, .tlsTrust = cert});
  HttpAnswer answer = Http({.url = server.BaseUrl() + "/get-task",
                            .headers = {{"X-QD-AGENT-TOKEN", "agent-token"}},
                            .caFile = cert});
  EXPECT_EQ(answer.status, 200) << answer.error;
  // Fetching the log goes over the same HTTPS address, so an answer here already proves the point.
  // The size is 1 because only the poll above is recorded.
  EXPECT_EQ(server.Requests().size(), 1u) << "the harness's own calls trust the given pair";
}

TEST(DevServerTest, RefusesBadAdminInput) {
  DevServer server;
  struct Case {
    const char* path;
    const char* body;
    const char* error;
  };
  // `error` is a fragment to be found in the message, not the full text, so wording around it may
  // change. In the faults rows, `(` is an unclosed group and 42 lies below the allowed range.
  const Case cases[] = {
      {"/_admin/tasks", R"({"task_type":"CERT_INSTALL"})", "missing \"certificate_id\""},
      {"/_admin/tasks", R"({"certificate_id":"1","task_type":"CERT_INSTALL"})", "\"certificate_id\" must be"},
      {"/_admin/certificates", R"({"id":1})", "missing \"common_name\""},
      // The agent cannot read an expiry that is not a string; a raw-body fault serves that case.
      {"/_admin/certificates", R"({"common_name":"x","cert_expiry_date_timestamp":1})", "must be a string"},
      {"/_admin/certificates", R"({"common_name":"x","files":[]})", "\"files\" must be an object"},
      {"/_admin/faults", R"({"path":"/get-task"})", "a fault needs one of"},
      {"/_admin/faults", R"({"path":"(","status":500})", "not a valid regular expression"},
      {"/_admin/faults", R"({"path":"/x","status":42})", "\"status\" must be from 100 to 599"},
      {"/_admin/faults", "not json", "the body is not JSON"},
  };
  for (const auto& c : cases) {
    // No token is sent: the admin API is reached without one, and the 400 comes from the input
    // alone.
    HttpAnswer answer = Http({.method = "POST", .url = server.BaseUrl() + c.path, .body = c.body});
    EXPECT_EQ(answer.status, 400) << c.path << " " << c.body;
    EXPECT_NE(json::parse(answer.body)["error"].get<std::string>().find(c.error), std::string::npos)
        << answer.body;
  }
}

TEST(DevServerTest, RefusesBadCommandLinesAndFiles) {
  TempDir dir;
  WriteFile(dir / "notjson.json", "{");
  // This file is valid JSON with an incomplete task, so it gets past the parser and fails on its
  // content, unlike `notjson.json`.
  WriteFile(dir / "badtask.json", R"({"tasks":[{"task_type":"CSR_UPDATE"}]})");
  const std::string state = (dir / "state").string();
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Each row has one thing wrong, so the message can be tied to it. 65536 is one above the highest
  // port, and `8o` ends in a letter, which a parser that stops at the first non-digit would take
  // as 8.
  const Case cases[] = {
      {{"--state", state, "--listen", "0.0.0.0"}, "only a loopback address"},
      {{"--state", state, "--listen", "192.168.1.1"}, "only a loopback address"},
      {{"--state", state, "--port", "65536"}, "--port wants a number"},
      {{"--state", state, "--port", "8o"}, "--port wants a number"},
      {{"--port", "0"}, "--state DIR is required"},
      {{"--state", state, "--token"}, "--token needs a value"},
      {{"--state", state, "--verbose"}, "unknown flag \"--verbose\""},
      {{"--state", state, "--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
      {{"--state", state, "--tls-cert", "/nonexistent/c.pem", "--tls-key", "/nonexistent/k.pem"},
       "no such file"},
      {{"--state", state, "--seed", (dir / "missing.json").string()}, "cannot read the seed file"},
      {{"--state", state, "--seed", (dir / "notjson.json").string()}, "is not JSON"},
      {{"--state", state, "--seed", (dir / "badtask.json").string()}, "task: missing \"certificate_id\""},
  };
  for (const auto& c : cases) {
    // An accepted command line would start a server that keeps running, so the run is limited to
    // 60 s.
    std::vector<std::string> argv{DevServerProgram().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProgramResult run = RunProgram(argv, 60s);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  }

  // Help needs no `--state` and exits with 0, where every refusal above exits with 2.
  ProgramResult help = RunProgram({DevServerProgram().string(), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.output.starts_with("usage: quendril-devserver")) << help.output;
}

// The agent harness, driven with a shell script in the agent's place so that
// what it sees (environment, directories, arguments, signals) can be checked.
TEST(AgentHarnessTest, RunsTheCopyInItsBaseDirectoryWithTheChosenEnvironment) {
  TempDir dir;
  // `${NAME-unset}` prints "unset" only for a variable that doesn't exist; an empty one prints
  // nothing. The short sleeps matter because a shell runs its trap only after the current command
  // ends, so TERM is handled within about 50 ms.
  WriteScript(dir / "stand-in", R"SH(echo "cwd=$(pwd)"
echo "self=$0"
echo "API_URL=${API_URL-unset} https_proxy=${https_proxy-unset} KEEP=${KEEP-unset} EXTRA=${EXTRA-unset}"
echo "env=$(cat "$(dirname "$0")/config/.env")"
echo "args=$*"
echo "to stderr" >&2
trap 'echo got TERM; exit 0' TERM
echo ready
while :; do sleep 0.05; done
)SH");
  // These are set in the test's own environment. The first two must not reach the agent although
  // nobody asks for their removal; `KEEP` is taken out explicitly by the `std::nullopt` passed to
  // `Start`.
  ScopedEnv apiUrl("API_URL", "http://leaked.example.test");
  ScopedEnv proxy("https_proxy", "http://proxy.example.test:3128");
  ScopedEnv keep("KEEP", "1");
  Agent agent(dir / "stand-in");
  // Written before `Start`, because the script reads the file as soon as it runs.
  agent.WriteEnv("API_URL=http://127.0.0.1:1\n");
  agent.Start({{"EXTRA", "x y"}, {"KEEP", std::nullopt}}, {"a", "b c"});

  // The script prints "ready" after setting its trap, so once this is seen a SIGTERM will be
  // caught, and all the lines checked below are already in the output.
  ASSERT_TRUE(agent.WaitForOutput("ready\n", 30s)) << agent.Stdout();
  EXPECT_TRUE(agent.WaitForStderr("to stderr\n", 30s));
  const std::string out = agent.Stdout();
  EXPECT_NE(out.find("self=" + (agent.BaseDir() / "quendril-agent").string() + "\n"), std::string::npos)
      << out;
  // The agent must not be started in its base directory: one that looked for its files in the
  // working directory would otherwise pass unnoticed.
  EXPECT_EQ(out.find("cwd=" + agent.BaseDir().string() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("API_URL=unset https_proxy=unset KEEP=unset EXTRA=x y\n"), std::string::npos) << out;
  EXPECT_NE(out.find("env=API_URL=http://127.0.0.1:1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("args=a b c\n"), std::string::npos) << out;
  EXPECT_EQ(FileMode(agent.BaseDir() / "config" / ".env"), 0600u);

  // `std::nullopt` stands for a process that hasn't ended, which keeps it apart from exit status
  // 0.
  EXPECT_EQ(agent.Wait(10ms), std::nullopt) << "still running";
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0);
  EXPECT_NE(agent.Stdout().find("got TERM\n"), std::string::npos);
}

// Another build of the agent (the portable one) goes through the same suite
// when QUENDRIL_AGENT_BIN names it; set but empty, it names none.
TEST(AgentHarnessTest, RunsTheAgentThatTheEnvironmentNames) {
  TempDir dir;
  WriteScript(dir / "other-build", "echo other build\n");
  {
    // The variable is set only within this block, so the check after it starts from a clean
    // setting.
    ScopedEnv chosen("QUENDRIL_AGENT_BIN", (dir / "other-build").c_str());
    Agent agent;
    agent.Start();
    EXPECT_EQ(agent.Wait(30s), 0);
    EXPECT_EQ(agent.Stdout(), "other build\n");
  }
  ScopedEnv empty("QUENDRIL_AGENT_BIN", "");
  EXPECT_EQ(AgentUnderTest(), AgentProgram());
}

TEST(AgentHarnessTest, ReportsHowTheAgentEnded) {
  TempDir dir;
  WriteScript(dir / "exits", "echo bye\nexit 3\n");
  WriteScript(dir / "hangs", "echo up\nwhile :; do sleep 0.05; done\n");
  {
    // `Wait` gives the exit status of a process that ended by itself, here 3.
    Agent agent(dir / "exits");
    agent.Start();
    auto start = std::chrono::steady_clock::now();
    // Ended without the text: the wait gives up at once rather than at its timeout.
    EXPECT_FALSE(agent.WaitForOutput("never printed", 60s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50s);
    EXPECT_EQ(agent.Wait(30s), 3);
    EXPECT_EQ(agent.Stdout(), "bye\n");
  }
  {
    Agent agent(dir / "hangs");
    agent.Start();
    ASSERT_TRUE(agent.WaitForOutput("up", 30s));
    agent.Signal(SIGKILL);
    // Death by signal is reported as the negative signal number, -9 here, which no exit status can
    // equal.
    EXPECT_EQ(agent.Wait(30s), -SIGKILL);
  }
}

// A process is gone once it no longer exists or is only a zombie left to init.
bool Gone(pid_t pid) {
  // In `/proc/PID/stat` the state follows the name in parentheses. The name may itself contain a
  // `)`, so the last one counts: in `42 (sleep) Z 1` it is at 9 and the state at 11. An empty read
  // means the process no longer exists.
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

TEST(AgentHarnessTest, KillsTheAgentAndWhatItStartedWhenItGoes) {
  TempDir dir;
  // One script stays alive beside its child; the other exits and leaves the child orphaned.
  // Cleaning up only through a living agent would miss the second.
  WriteScript(dir / "spawns", "sleep 300 &\necho \"child=$!\"\nwhile :; do sleep 0.05; done\n");
  WriteScript(dir / "leaves", "sleep 300 &\necho \"child=$!\"\n");
  for (const char* script : {"spawns", "leaves"}) {
    SCOPED_TRACE(script);
    // Declared outside the block because it is checked after the `Agent` has been destroyed.
    pid_t child = 0;
    {
      Agent agent(dir / script);
      agent.Start();
      ASSERT_TRUE(agent.WaitForOutput("\n", 30s));
      std::string out = agent.Stdout();
      // For `child=1234` the text after `=` is parsed, and `stoi` stops at the line break.
      child = std::stoi(out.substr(out.find('=') + 1));
      // Waiting here makes sure the script has already exited when the destructor runs, which is
      // the case this row is for.
      if (std::string(script) == "leaves") {
        EXPECT_EQ(agent.Wait(30s), 0);
      }
      // Without this, a child that had died by itself would make the final check pass without
      // proving anything.
      ASSERT_FALSE(Gone(child));
    }
    // A killed process doesn't vanish at once, so its end is polled for up to 30 s.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!Gone(child) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(Gone(child));
  }
}

}  // namespace
}  // namespace quendril::testing

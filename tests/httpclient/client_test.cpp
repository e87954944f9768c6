/*
 * Runs the HTTP client against scripted socket servers and checks both ends of an exchange: the
 * raw request text the server recorded, and the answer, body or error message the client returns.
 * A handler turns a request's text into a reply, which can break off, stall, trickle or redirect,
 * so a test decides exactly what arrives and when. Errors can surface at two points, from the
 * request call while the header is awaited and from the body while it is read. Tests that count
 * transfers run on a fresh thread, because those counts belong to the calling thread and would
 * otherwise include the work of earlier tests.
 */
#include "app/httpclient/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "app/task/types.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/raw_server.hpp"
#include "tests/support/support.hpp"

namespace quendril::httpclient {
namespace {

using testing::RawServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The length is computed from the body, so the two agree: Ok("{}") announces Content-Length: 2. A
// test that needs them to disagree writes its reply by hand.
RawServer::Reply Ok(const std::string& body, const std::string& status = "200 OK") {
  return {"HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
}

// The pattern has to match a whole header line, since it is enclosed in line breaks, and case is
// ignored. It is a regular expression: a dot does not match a line break, so "Content-Length: .*"
// stays within one line.
bool HasHeader(const std::string& request, const std::string& pattern) {
  return std::regex_search(request, std::regex("\r\n" + pattern + "\r\n", std::regex::icase));
}

// The request must contain the blank line that ends its header; the 4 skips exactly those two line
// breaks.
std::string BodyOf(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

TEST(ClientTest, HeadersOfARequestWithoutPayload) {
  RawServer server([](const std::string&) { return Ok("{}"); });
  Client client = New({});
  auto answer = client.Request("GET", server.URL() + "/get-task");
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->StatusCode, 200);
  answer->Body->Close();
  // at() throws when nothing was recorded, so a lost request fails the test here instead of being
  // read out of bounds.
  std::string req = server.Requests().at(0);
  EXPECT_TRUE(req.starts_with("GET /get-task HTTP/1.1\r\n")) << req;
  EXPECT_TRUE(HasHeader(req, "Content-Type: application/json")) << req;
  // The question mark makes the space after the colon optional, and the line break HasHeader
  // appends means that no value may follow.
  EXPECT_TRUE(HasHeader(req, "X-Qd-Agent-Token: ?")) << "token header present with an empty value\n" << req;
  EXPECT_TRUE(HasHeader(req, "Accept: application/json")) << req;
  EXPECT_TRUE(HasHeader(req, "User-Agent: quendril-agent/v[0-9.]+")) << req;
  // Without a payload neither way of announcing a body may appear, not even a length of 0.
  EXPECT_FALSE(HasHeader(req, "Content-Length: .*")) << req;
  EXPECT_FALSE(HasHeader(req, "Transfer-Encoding: .*")) << req;
  EXPECT_EQ(BodyOf(req), "");
}

TEST(ClientTest, PayloadIsSentWithItsLength) {
  RawServer server([](const std::string&) { return Ok("{}"); });
  Client client = New({.token = "s3cret"});
  task::TaskResponse resp{"failed", {}};
  resp.Report.Error = "x<y";
  auto answer = client.RequestJSON("POST", server.URL() + "/task/42/report", resp);
  ASSERT_TRUE(answer) << answer.error().Message();
  std::string req = server.Requests().at(0);
  std::string want = R"({"status":"failed","report":{"error":"x\u003cy"}})";
  EXPECT_TRUE(req.starts_with("POST /task/42/report HTTP/1.1\r\n")) << req;
  EXPECT_TRUE(HasHeader(req, "X-Qd-Agent-Token: s3cret")) << req;
  EXPECT_TRUE(HasHeader(req, "Content-Length: " + std::to_string(want.size()))) << req;
  EXPECT_FALSE(HasHeader(req, "Transfer-Encoding: .*")) << req;
  // An Expect header would ask the server for an interim answer before the body is sent, an extra
  // step in the exchange.
  EXPECT_FALSE(HasHeader(req, "Expect: .*")) << req;
  EXPECT_EQ(BodyOf(req), want);
}

// Send takes its header list from the caller, while Request adds Accept and Content-Type itself.
// The User-Agent is filled in for both, unless the caller names one.
TEST(ClientTest, SendSetsNoAcceptOfItsOwn) {
  RawServer server([](const std::string&) { return Ok("{}"); });
  Client client = New({.token = "t"});
  auto answer = client.Send("GET", server.URL() + "/certificates/1",
                            {{"X-Qd-Agent-Token", "t"}, {"Content-Type", "application/json"}}, std::nullopt);
  ASSERT_TRUE(answer) << answer.error().Message();
  std::string req = server.Requests().at(0);
  // The pattern stops at the colon, so an Accept line with any value, even an empty one, fails the
  // test.
  EXPECT_FALSE(std::regex_search(req, std::regex("\r\nAccept:", std::regex::icase))) << req;
  EXPECT_TRUE(HasHeader(req, "X-Qd-Agent-Token: t")) << req;
  EXPECT_TRUE(HasHeader(req, "User-Agent: quendril-agent/v[0-9.]+")) << req;

  // Both checks on this request are needed: a client that sent its default User-Agent next to the
  // caller's would pass the first alone.
  auto named =
      client.Send("GET", server.URL() + "/certificates/1", {{"User-Agent", "probe/1"}}, std::nullopt);
  ASSERT_TRUE(named) << named.error().Message();
  req = server.Requests().at(1);
  EXPECT_TRUE(HasHeader(req, "User-Agent: probe/1")) << req;
  EXPECT_FALSE(HasHeader(req, "User-Agent: quendril.*")) << req;
}

TEST(ClientTest, StatusTextAsTheServerSentIt) {
  struct Case {
    std::string statusLine;
    int code;
    std::string want;
  };
  // The 499 row has a reason that is not a standard one, so it can only come from the server's
  // line. The last row sends no reason at all, and there the client supplies the usual text for
  // the code: "200" becomes "200 OK".
  const Case cases[] = {
      {"404 Not Found", 404, "404 Not Found"},
      {"500 Internal Server Error", 500, "500 Internal Server Error"},
      {"499 Client Went Away", 499, "499 Client Went Away"},
      {"204 No Content", 204, "204 No Content"},
      {"200", 200, "200 OK"},
  };
  for (const auto& c : cases) {
    // The server lives for one round of the loop, so its handler may refer to the current row.
    RawServer server([&](const std::string&) { return Ok("", c.statusLine); });
    auto answer = New({}).Request("GET", server.URL() + "/x");
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(answer->StatusCode, c.code);
    EXPECT_EQ(answer->Status, c.want);
  }
}

TEST(ClientTest, OneValueIsReadWhileTheServerStalls) {
  // Announces a longer body than it sends, then keeps the connection open.
  RawServer server([](const std::string&) {
    RawServer::Reply r;
    // Only 17 of the announced 100000 bytes are sent. The reader has to stop at the brace that
    // closes the value; one that wanted the whole body would wait for the other 99983.
    r.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{\"task\":{\"id\":3}}";
    r.hang = true;
    return r;
  });
  auto answer = New({}).Request("GET", server.URL() + "/get-task");
  ASSERT_TRUE(answer) << answer.error().Message();
  auto decoded = json::ReadRecord<task::Response>(*answer->Body);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  // Checked on its own because the next line dereferences Task.
  ASSERT_TRUE(decoded->Task);
  EXPECT_EQ(decoded->Task->ID, 3);
}

TEST(ClientTest, AnswerWithoutBodyCanBeClosedUnread) {
  RawServer server([](const std::string&) {
    RawServer::Reply r;
    // The header is complete but none of its 100 body bytes follow. Request has to return on the
    // header alone, and Close must not wait for the rest.
    r.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    r.hang = true;
    return r;
  });
  auto answer = New({}).Request("POST", server.URL() + "/heartbeat", R"({"version":"v1.2.2"})");
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->StatusCode, 200);
  answer->Body->Close();
}

TEST(ClientTest, SilentServerFailsTheExchangeAtTheStallBound) {
  RawServer server([](const std::string&) {
    RawServer::Reply r;
    // With no bytes set and the connection held open, nothing ever arrives, so only the client's
    // own time limit can end the exchange.
    r.hang = true;
    return r;
  });
  Settings settings;
  // The stall bound is lowered so that the test waits about a second.
  settings.stallTimeout = std::chrono::seconds(1);
  auto answer = New({}, settings).Request("GET", server.URL() + "/get-task");
  ASSERT_FALSE(answer);
  // Only the start of the message is pinned, the method and the quoted URL; the wording of the
  // cause after it is left open.
  EXPECT_TRUE(answer.error().Message().starts_with("Get \"" + server.URL() + "/get-task\": "))
      << answer.error().Message();
}

TEST(ClientTest, BodyBrokenMidwayIsAnError) {
  RawServer server([](const std::string&) {
    // Eight of 100 announced bytes arrive before the connection ends. The header was fine, so
    // Request succeeds and the failure appears when the body is read.
    return RawServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"task\":"};
  });
  auto answer = New({}).Request("GET", server.URL() + "/get-task");
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_FALSE(json::ReadRecord<task::Response>(*answer->Body));
}

TEST(ClientTest, ExchangeAndBuildErrors) {
  // Nothing is expected to listen on port 1, so the connection attempt itself fails.
  auto refused = New({}).Request("GET", "http://127.0.0.1:1/get-task");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("Get \"http://127.0.0.1:1/get-task\": "))
      << refused.error().Message();

  // An unusable scheme is reported in fixed words, so the whole message is compared. The method
  // appears with only its first letter in upper case, as in "Post" for POST below.
  auto noScheme = New({}).Request("GET", "/get-task");
  ASSERT_FALSE(noScheme);
  EXPECT_EQ(noScheme.error().Message(), "Get \"/get-task\": unsupported protocol scheme \"\"");

  auto ftp = New({}).Request("POST", "ftp://127.0.0.1/heartbeat", "{}");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().Message(), "Post \"ftp://127.0.0.1/heartbeat\": unsupported protocol scheme \"ftp\"");
}

// Answers /hop/N with a redirect to /hop/N-1 and /hop/0 with a body.
RawServer::Reply Hops(const std::string& req) {
  std::smatch m;
  // The path must be /hop/ and a number; for anything else the group stays empty and stoi throws.
  std::regex_search(req, m, std::regex("^[A-Z]+ /hop/(\\d+) "));
  int n = std::stoi(m[1]);
  if (n == 0) return Ok(R"({"done":true})");
  // The Location is a bare path, so the client has to resolve it against the URL it just asked:
  // /hop/3 on this server leads to /hop/2 on the same one.
  return {"HTTP/1.1 302 Found\r\nLocation: /hop/" + std::to_string(n - 1) + "\r\nContent-Length: 0\r\n\r\n"};
}

TEST(ClientTest, RedirectsAreFollowedUpToTheLimit) {
  RawServer server(Hops);
  auto three = New({}).Request("GET", server.URL() + "/hop/3");
  ASSERT_TRUE(three) << three.error().Message();
  EXPECT_EQ(three->StatusCode, 200);
  EXPECT_EQ(*three->Body->ReadAll(), R"({"done":true})");

  // /hop/9 gives nine redirects, the highest number that still reaches the body.
  auto nine = New({}).Request("GET", server.URL() + "/hop/9");
  ASSERT_TRUE(nine) << nine.error().Message();

  // /hop/10 gives the tenth redirect when /hop/1 is answered. The error names the target of that
  // redirect, /hop/0, and not the URL first asked for.
  auto ten = New({}).Request("GET", server.URL() + "/hop/10");
  ASSERT_FALSE(ten);
  EXPECT_EQ(ten.error().Message(), "Get \"" + server.URL() + "/hop/0\": stopped after 10 redirects");
}

TEST(ClientTest, RedirectMethodsAndToken) {
  // Declared before the server whose handler asks for its port, so it is also destroyed after it.
  RawServer other([](const std::string&) { return Ok("{}"); });
  RawServer server([&](const std::string& req) -> RawServer::Reply {
    if (req.starts_with("POST /see-other"))
      return {"HTTP/1.1 302 Found\r\nLocation: /landed\r\nContent-Length: 0\r\n\r\n"};
    if (req.starts_with("POST /keep"))
      return {"HTTP/1.1 307 Temporary Redirect\r\nLocation: /landed\r\nContent-Length: 0\r\n\r\n"};
    if (req.starts_with("GET /away")) {
      // This Location is absolute and leads to the second server by host name and port, so the hop
      // leaves the origin the token was given for.
      return {"HTTP/1.1 302 Found\r\nLocation: http://localhost:" + std::to_string(other.Port()) +
              "/there\r\nContent-Length: 0\r\n\r\n"};
    }
    return Ok("{}");
  });
  Client client = New({.token = "tok"});
  ASSERT_TRUE(client.Request("POST", server.URL() + "/see-other", "{\"a\":1}"));
  ASSERT_TRUE(client.Request("POST", server.URL() + "/keep", "{\"a\":1}"));
  ASSERT_TRUE(client.Request("GET", server.URL() + "/away"));
  auto reqs = server.Requests();
  // Two requests each for /see-other and /keep plus one for /away make five. The hop that leaves
  // is recorded by the other server. Odd indexes 1 and 3 are therefore the landings checked below.
  ASSERT_EQ(reqs.size(), 5u);
  // After a 302 the POST becomes a GET and loses its body; after the 307 below, method, body and
  // token are all repeated.
  EXPECT_TRUE(reqs[1].starts_with("GET /landed ")) << reqs[1];
  EXPECT_EQ(BodyOf(reqs[1]), "");
  EXPECT_TRUE(reqs[3].starts_with("POST /landed ")) << reqs[3];
  EXPECT_EQ(BodyOf(reqs[3]), "{\"a\":1}");
  EXPECT_TRUE(HasHeader(reqs[3], "X-Qd-Agent-Token: tok"));
  auto away = other.Requests();
  ASSERT_EQ(away.size(), 1u);
  // The search is for the header's name alone, so even an empty token header would be caught.
  EXPECT_FALSE(std::regex_search(away[0], std::regex("X-Qd-Agent-Token", std::regex::icase)))
      << "the token must not follow a redirect to another host\n"
      << away[0];
}

TEST(ClientTest, AnswerOutlivesItsClient) {
  RawServer server([](const std::string&) { return Ok(R"({"late":true})"); });
  std::optional<Answer> answer;
  {
    Client shortLived = New({});
    auto r = shortLived.Request("GET", server.URL() + "/x");
    ASSERT_TRUE(r) << r.error().Message();
    // The answer leaves the block with its body unread, and the Client is destroyed right after.
    // What the body needs for reading must therefore not belong to the Client.
    answer = std::move(*r);
  }
  auto body = answer->Body->ReadAll();
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, R"({"late":true})");
}

// Runs `body` on a thread of its own, so that the transfers it counts are its own.
void OnFreshThread(const std::function<void()>& body) { std::thread(body).join(); }

// Waits until the server has no connection open; false at the deadline.
bool AllClosed(const RawServer& server) {
  // A steady clock keeps the wait at 10 seconds even if the system time is changed meanwhile.
  const auto deadline = Clock::now() + 10s;
  while (server.OpenConnections() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // The count is read again, so a connection that closes just as the time runs out still counts as
  // closed.
  return server.OpenConnections() == 0;
}

// The connection stays open after the reply, which is what makes reuse by the next exchange
// visible.
RawServer::Reply KeepAlive(const std::string& body) {
  RawServer::Reply r = Ok(body);
  r.close = false;
  return r;
}

// One transfer serves every exchange of a thread, whatever its method and body
// and whichever Client makes it: nothing of one exchange reaches the next, and
// the connections of a Client that is gone are closed.
TEST(ClientTest, OneTransferServesAThreadAcrossExchangesAndClients) {
  RawServer server([](const std::string&) { return KeepAlive("{}"); });
  OnFreshThread([&] {
    {
      Client first = New({.token = "first"});
      // Each answer here is a temporary that dies at the end of its statement with its body
      // unread. That alone has to free the transfer for the next exchange.
      ASSERT_TRUE(first.Request("GET", server.URL() + "/get-task"));
      ASSERT_TRUE(first.Request("POST", server.URL() + "/task/1/report", R"({"status":"failed"})"));
      ASSERT_TRUE(first.Request("GET", server.URL() + "/get-task"));
      ASSERT_TRUE(first.Request("PATCH", server.URL() + "/certificates/1/csr", R"({"csr":"x"})"));
      ASSERT_TRUE(
          first.Send("GET", server.URL() + "/certificates/1", {{"X-Qd-Agent-Token", "own"}}, std::nullopt));
      // A DELETE straight after other methods and bodies shows that a method set for one exchange
      // does not stick to the next.
      ASSERT_TRUE(first.Request("DELETE", server.URL() + "/certificates/1"));
      ASSERT_TRUE(first.Request("GET", server.URL() + "/get-task"));
      EXPECT_EQ(server.OpenConnections(), 1) << "the exchanges of one Client share its connection";
    }
    // The server notices a closed connection a little later, so the test waits for it instead of
    // checking once.
    EXPECT_TRUE(AllClosed(server)) << "the connection of a Client that is gone stays open";
    for (int i = 0; i < 20; ++i) {
      Client next = New({.token = "next-" + std::to_string(i)});
      auto answer = next.Request("GET", server.URL() + "/get-task");
      ASSERT_TRUE(answer) << answer.error().Message();
      EXPECT_EQ(*answer->Body->ReadAll(), "{}");
    }
    // All 27 exchanges of this thread, made by 21 Clients, used the same transfer. It is idle
    // again because no answer is alive at this point.
    EXPECT_EQ(ThreadTransfers().made, 1u);
    EXPECT_EQ(ThreadTransfers().idle, 1u);
  });
  EXPECT_TRUE(AllClosed(server));

  const auto reqs = server.Requests();
  // Seven requests by the first Client and one by each of the twenty that follow.
  ASSERT_EQ(reqs.size(), 27u);
  struct Want {
    // The accept flag stands for both the Accept and the Content-Type header: Request sends the
    // two, and the Send row has neither.
    std::string line, body, token;
    bool accept;
  };
  const Want want[] = {
      {"GET /get-task", "", "first", true},
      {"POST /task/1/report", R"({"status":"failed"})", "first", true},
      {"GET /get-task", "", "first", true},
      {"PATCH /certificates/1/csr", R"({"csr":"x"})", "first", true},
      {"GET /certificates/1", "", "own", false},
      {"DELETE /certificates/1", "", "first", true},
      {"GET /get-task", "", "first", true},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(reqs[i]);
    EXPECT_TRUE(reqs[i].starts_with(want[i].line + " HTTP/1.1\r\n"));
    EXPECT_EQ(BodyOf(reqs[i]), want[i].body);
    // A length must appear exactly when there is a body, so a GET that follows a POST shows
    // whether anything of the POST was left on the transfer.
    EXPECT_EQ(HasHeader(reqs[i], "Content-Length: .*"), !want[i].body.empty());
    EXPECT_TRUE(HasHeader(reqs[i], "X-Qd-Agent-Token: " + want[i].token));
    EXPECT_EQ(HasHeader(reqs[i], "Accept: application/json"), want[i].accept);
    EXPECT_EQ(HasHeader(reqs[i], "Content-Type: application/json"), want[i].accept);
  }
  // Index 26 is the last request: seven from the first Client, then next-0 to next-19.
  EXPECT_TRUE(HasHeader(reqs[26], "X-Qd-Agent-Token: next-19")) << reqs[26];
}

// A server that closes every connection after its answer without saying so:
// a request that finds its reused connection gone is sent again on a new
// one, however often that happens over the life of the thread's transfer.
TEST(ClientTest, ConnectionsClosedByTheServerAreReplacedEveryTime) {
  RawServer server([](const std::string&) { return Ok("{}"); });
  OnFreshThread([&] {
    Client client = New({});
    // Sixty rounds on one thread would use up any allowance for resending that added up over
    // exchanges instead of starting afresh with each.
    for (int i = 0; i < 60; ++i) {
      // The methods alternate without a payload, so both GET and POST have to survive a reused
      // connection that is gone.
      auto answer = client.Request(i % 2 == 0 ? "GET" : "POST", server.URL() + "/x", std::nullopt);
      ASSERT_TRUE(answer) << "exchange " << i << ": " << answer.error().Message();
      EXPECT_EQ(*answer->Body->ReadAll(), "{}");
    }
  });
}

// The trusted roots are the client's own, also on a transfer that served the
// same thread before for a client with other ones.
TEST(ClientTest, TrustedRootsAreEachClientsOwn) {
  testing::DevServer server({.tls = true});
  const config::Server trusting{.token = "agent-token", .caFile = server.TrustFile()};
  OnFreshThread([&] {
    {
      Client first = New(trusting);
      for (int i = 0; i < 2; ++i) {
        auto answer = first.Request("GET", server.BaseUrl() + "/get-task");
        ASSERT_TRUE(answer) << answer.error().Message();
        EXPECT_EQ(answer->StatusCode, 200);
      }
    }
    // This Client has no caFile, yet runs on the transfer that just reached the server. Neither
    // the earlier trust settings nor a connection left open may carry over to it.
    auto refused = New({.token = "agent-token"}).Request("GET", server.BaseUrl() + "/get-task");
    EXPECT_FALSE(refused) << "a server the system does not trust was reached";
    auto again = New(trusting).Request("GET", server.BaseUrl() + "/get-task");
    ASSERT_TRUE(again) << again.error().Message();
    // One transfer for all three Clients is what gives the refusal its meaning; with a fresh
    // transfer for each, nothing could have carried over.
    EXPECT_EQ(ThreadTransfers().made, 1u);
  });
}

// A thread that holds one answer while it makes another gets a second
// transfer; each body reads as its own, and both transfers are kept for later.
TEST(ClientTest, TwoAnswersAliveOnOneThread) {
  const std::string big(300'000, 'a');  // more than the socket buffers hold
  RawServer server([&](const std::string& req) { return Ok(req.starts_with("GET /big") ? big : "{}"); });
  OnFreshThread([&] {
    Client client = New({});
    // The body is left unread, so this answer keeps its transfer and the next request has to get
    // another.
    auto first = client.Request("GET", server.URL() + "/big");
    ASSERT_TRUE(first) << first.error().Message();
    auto second = client.Request("GET", server.URL() + "/small");
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(*second->Body->ReadAll(), "{}");
    // Closing gives the second transfer back, so the third request takes it and the number made
    // stays at two.
    second->Body->Close();
    auto third = client.Request("GET", server.URL() + "/small");
    ASSERT_TRUE(third) << third.error().Message();
    // Compared inside EXPECT_TRUE, so a mismatch does not print 300000 characters.
    EXPECT_TRUE(*first->Body->ReadAll() == big);
    EXPECT_EQ(*third->Body->ReadAll(), "{}");
    EXPECT_EQ(ThreadTransfers().made, 2u);
    first->Body->Close();
    third->Body->Close();
    EXPECT_EQ(ThreadTransfers().idle, 2u);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Request("GET", server.URL() + "/small"));
    EXPECT_EQ(ThreadTransfers().made, 2u);
  });
}

// Each hop of a redirect chain hands its transfer on to the next.
TEST(ClientTest, ARedirectChainRunsOnOneTransfer) {
  RawServer server(Hops);
  OnFreshThread([&] {
    auto answer = New({}).Request("GET", server.URL() + "/hop/5");
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(*answer->Body->ReadAll(), R"({"done":true})");
    EXPECT_EQ(ThreadTransfers().made, 1u);
  });
  // /hop/5 down to /hop/0 makes six requests, all on the one transfer counted above.
  EXPECT_EQ(server.Requests().size(), 6u);
}

// A body made on a thread that has ended since is read and closed on another.
TEST(ClientTest, AnswerOutlivesTheThreadThatMadeIt) {
  RawServer server([](const std::string&) { return Ok(R"({"late":true})"); });
  Client client = New({});
  std::optional<Answer> answer;
  OnFreshThread([&] {
    auto r = client.Request("GET", server.URL() + "/x");
    ASSERT_TRUE(r) << r.error().Message();
    answer = std::move(*r);
  });
  // An ASSERT inside the lambda leaves only the lambda, so the test has to check again that an
  // answer was stored.
  ASSERT_TRUE(answer);
  auto body = answer->Body->ReadAll();
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, R"({"late":true})");
}

// The body's bound counts what arrives: an answer of exactly the bound is read
// whole, one byte more fails the exchange in its own words, and so does an
// answer without end; a value that ends early is read whatever length was announced.
TEST(ClientTest, AnswersAreBoundedAt16MiB) {
  // 16 << 20 is 16777216 bytes; the size_t operand makes the shift happen in that type.
  constexpr size_t kBound = size_t{16} << 20;
  const std::string atBound(kBound, 'x');
  RawServer server([&](const std::string& req) -> RawServer::Reply {
    if (req.starts_with("GET /at-bound ")) return Ok(atBound);
    if (req.starts_with("GET /over ")) return Ok(atBound + "x");
    if (req.starts_with("GET /announced ")) {
      // The announced length is far above the bound, but only 17 bytes come. The bound must not be
      // applied to the announcement, or this value would be refused.
      return {"HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n{\"task\":{\"id\":4}}", true};
    }
    // No length is given and the JSON string opened here is never closed, so nothing in the reply
    // itself marks an end.
    RawServer::Reply endless{"HTTP/1.1 200 OK\r\n\r\n\"", false};
    // Each call yields 64 KiB. With the opening quote already sent, the 256th piece takes the body
    // one byte over the bound.
    endless.more = [] { return std::string(64 << 10, 'e'); };
    return endless;
  });
  Client client = New({});
  auto whole = client.Request("GET", server.URL() + "/at-bound");
  ASSERT_TRUE(whole) << whole.error().Message();
  auto read = whole->Body->ReadAll();
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->size(), kBound);

  for (const char* path : {"/over", "/endless"}) {
    SCOPED_TRACE(path);
    auto answer = client.Request("GET", server.URL() + path);
    // The request itself succeeds for both paths; the bound is enforced while the body is read.
    ASSERT_TRUE(answer) << answer.error().Message();
    auto body = answer->Body->ReadAll();
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().Message(),
              "Get \"" + server.URL() + path + "\": answer body larger than the 16 MiB limit");
    // The failure has to last: a later Fill must not deliver more bytes as if nothing had
    // happened.
    EXPECT_FALSE(answer->Body->Fill()) << "the body went on after it failed";
  }

  auto announced = client.Request("GET", server.URL() + "/announced");
  ASSERT_TRUE(announced) << announced.error().Message();
  auto decoded = json::ReadRecord<task::Response>(*announced->Body);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(decoded->Task->ID, 4);
}

// An answer written a few bytes at a time, never silent for long: `pieces` of
// `text`, one every `every`.
RawServer::Reply Trickle(const std::string& text, size_t pieces, std::chrono::milliseconds every) {
  RawServer::Reply r;
  // The step is rounded up, so there are at most `pieces` pieces. A text of 55 characters in 40
  // pieces gives (55 + 39) / 40 = 2 characters a step, thus 28 pieces. The position lives in the
  // lambda, which is why it is mutable.
  r.more = [text, step = (text.size() + pieces - 1) / pieces, at = size_t{0}]() mutable {
    // The position can run past the end, to 56 for those 55 characters; min keeps substr from
    // throwing and yields an empty piece instead.
    std::string piece = text.substr(std::min(at, text.size()), step);
    at += step;
    return piece;
  };
  r.every = every;
  return r;
}

// The deadline holds for the whole exchange: the answer's header, its body,
// and a redirect chain whose every hop is quick enough on its own.
TEST(ClientTest, AnExchangeFailsAtItsDeadline) {
  const std::string body = R"({"task":{"id":1,"status":"abcdefghijklmnopqrstuvwxyz"}})";
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  RawServer server([&](const std::string& req) -> RawServer::Reply {
    // The 94 characters go out three at a time, so the 39 of the header need 13 pieces, more than
    // a second. The deadline strikes before Request can return.
    if (req.starts_with("GET /slow-head ")) return Trickle(head + body, 40, 100ms);
    if (req.starts_with("GET /slow-body ")) {
      RawServer::Reply r = Trickle(body, 40, 100ms);
      // The header goes out at once and only the body trickles, for some 2.8 seconds, so Request
      // succeeds and the reading of the body meets the deadline.
      r.bytes = head;
      return r;
    }
    std::smatch m;
    if (std::regex_search(req, m, std::regex("^GET /hop/(\\d+) ")) && m[1] != "0") {
      const std::string next = "/hop/" + std::to_string(std::stoi(m[1]) - 1);
      // A hop takes about 0.3 to 0.4 seconds, well within the deadline; only the sum over the
      // chain exceeds it.
      return Trickle("HTTP/1.1 302 Found\r\nLocation: " + next + "\r\nContent-Length: 0\r\n\r\n", 4, 100ms);
    }
    return Ok("{}");
  });
  Settings settings;
  settings.deadline = 1s;
  Client client = New({}, settings);
  auto quick = client.Request("GET", server.URL() + "/hop/0");
  ASSERT_TRUE(quick) << quick.error().Message();
  EXPECT_TRUE(quick->Body->ReadAll());

  const std::string late = "\": no complete answer within the 1s deadline";
  auto started = Clock::now();
  auto head1 = client.Request("GET", server.URL() + "/slow-head");
  ASSERT_FALSE(head1);
  EXPECT_EQ(head1.error().Message(), "Get \"" + server.URL() + "/slow-head" + late);
  // Only the lower bound is checked, which shows the exchange was not given up early. An upper one
  // would depend on how busy the machine is.
  EXPECT_GE(Clock::now() - started, 1s);

  started = Clock::now();
  auto slow = client.Request("GET", server.URL() + "/slow-body");
  ASSERT_TRUE(slow) << slow.error().Message();
  auto decoded = json::ReadRecord<task::Response>(*slow->Body);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().Message(), "Get \"" + server.URL() + "/slow-body" + late);
  EXPECT_GE(Clock::now() - started, 1s);

  started = Clock::now();
  auto chain = client.Request("GET", server.URL() + "/hop/4");
  ASSERT_FALSE(chain);
  // Which hop is under way after one second depends on timing, so the message may name any from 1
  // to 3.
  EXPECT_TRUE(
      std::regex_match(chain.error().Message(), std::regex("Get \"" + server.URL() + "/hop/[1-3]" + late)))
      << chain.error().Message();
  EXPECT_GE(Clock::now() - started, 1s);
  const auto reqs = server.Requests();
  // The count includes the /hop/0 request made at the start, so three means that /hop/4 and at
  // least /hop/3 were asked for.
  EXPECT_GE(std::count_if(reqs.begin(), reqs.end(), [](const auto& r) { return r.starts_with("GET /hop/"); }),
            3)
      << "the first hops were followed";
}

TEST(ClientTest, TwoThreadsShareOneClient) {
  RawServer server([](const std::string& req) {
    RawServer::Reply r = Ok(req.starts_with("POST") ? "" : "{}");
    r.close = false;
    return r;
  });
  Client client = New({.token = "t"});
  // An ASSERT that fails in here ends only this loop, so the test still reaches the join below.
  auto loop = [&](const char* method, const char* path) {
    for (int i = 0; i < 30; ++i) {
      auto a = client.Request(method, server.URL() + path);
      ASSERT_TRUE(a) << a.error().Message();
      ASSERT_EQ(a->StatusCode, 200);
      ASSERT_TRUE(a->Body->ReadAll());
    }
  };
  std::thread beat(loop, "POST", "/heartbeat");
  loop("GET", "/get-task");
  // The join must come before the count, since the other thread may still be sending, and before
  // the locals that thread refers to are destroyed.
  beat.join();
  EXPECT_EQ(server.Requests().size(), 60u);
}

}  // namespace
}  // namespace quendril::httpclient

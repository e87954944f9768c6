#include "app/httpclient/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "app/task/types.hpp"
#include "tests/support/raw_server.hpp"

namespace quendril::httpclient {
namespace {

using testing::RawServer;

RawServer::Reply Ok(const std::string& body, const std::string& status = "200 OK") {
  return {"HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
}

bool HasHeader(const std::string& request, const std::string& pattern) {
  return std::regex_search(request, std::regex("\r\n" + pattern + "\r\n", std::regex::icase));
}

std::string BodyOf(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

TEST(ClientTest, HeadersOfARequestWithoutPayload) {
  RawServer server([](const std::string&) { return Ok("{}"); });
  Client client = New("");
  auto answer = client.Request("GET", server.URL() + "/get-task");
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->StatusCode, 200);
  answer->Body->Close();
  std::string req = server.Requests().at(0);
  EXPECT_TRUE(req.starts_with("GET /get-task HTTP/1.1\r\n")) << req;
  EXPECT_TRUE(HasHeader(req, "Content-Type: application/json")) << req;
  EXPECT_TRUE(HasHeader(req, "X-Qd-Agent-Token: ?")) << "token header present with an empty value\n" << req;
  EXPECT_TRUE(HasHeader(req, "Accept: application/json")) << req;
  EXPECT_FALSE(HasHeader(req, "Content-Length: .*")) << req;
  EXPECT_FALSE(HasHeader(req, "Transfer-Encoding: .*")) << req;
  EXPECT_EQ(BodyOf(req), "");
}

TEST(ClientTest, PayloadIsSentWithItsLength) {
  RawServer server([](const std::string&) { return Ok("{}"); });
  Client client = New("s3cret");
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
  EXPECT_FALSE(HasHeader(req, "Expect: .*")) << req;
  EXPECT_EQ(BodyOf(req), want);
}

TEST(ClientTest, SendSetsNoAcceptOfItsOwn) {
  RawServer server([](const std::string&) { return Ok("{}"); });
  Client client = New("t");
  auto answer = client.Send("GET", server.URL() + "/certificates/1",
                            {{"X-Qd-Agent-Token", "t"}, {"Content-Type", "application/json"}}, std::nullopt);
  ASSERT_TRUE(answer) << answer.error().Message();
  std::string req = server.Requests().at(0);
  EXPECT_FALSE(std::regex_search(req, std::regex("\r\nAccept:", std::regex::icase))) << req;
  EXPECT_TRUE(HasHeader(req, "X-Qd-Agent-Token: t")) << req;
}

TEST(ClientTest, StatusTextAsTheServerSentIt) {
  struct Case {
    std::string statusLine;
    int code;
    std::string want;
  };
  const Case cases[] = {
      {"404 Not Found", 404, "404 Not Found"},
      {"500 Internal Server Error", 500, "500 Internal Server Error"},
      {"499 Client Went Away", 499, "499 Client Went Away"},
      {"204 No Content", 204, "204 No Content"},
      {"200", 200, "200 OK"},
  };
  for (const auto& c : cases) {
    RawServer server([&](const std::string&) { return Ok("", c.statusLine); });
    auto answer = New("").Request("GET", server.URL() + "/x");
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(answer->StatusCode, c.code);
    EXPECT_EQ(answer->Status, c.want);
  }
}

TEST(ClientTest, OneValueIsReadWhileTheServerStalls) {
  // Announces a longer body than it sends, then keeps the connection open.
  RawServer server([](const std::string&) {
    RawServer::Reply r;
    r.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{\"task\":{\"id\":3}}";
    r.hang = true;
    return r;
  });
  auto answer = New("").Request("GET", server.URL() + "/get-task");
  ASSERT_TRUE(answer) << answer.error().Message();
  auto decoded = json::ReadRecord<task::Response>(*answer->Body);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  ASSERT_TRUE(decoded->Task);
  EXPECT_EQ(decoded->Task->ID, 3);
}

TEST(ClientTest, AnswerWithoutBodyCanBeClosedUnread) {
  RawServer server([](const std::string&) {
    RawServer::Reply r;
    r.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    r.hang = true;
    return r;
  });
  auto answer = New("").Request("POST", server.URL() + "/heartbeat", R"({"version":"v1.2.2"})");
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->StatusCode, 200);
  answer->Body->Close();
}

TEST(ClientTest, SilentServerFailsTheExchangeAtTheStallBound) {
  RawServer server([](const std::string&) {
    RawServer::Reply r;
    r.hang = true;
    return r;
  });
  Settings settings;
  settings.stallTimeout = std::chrono::seconds(1);
  auto answer = New("", settings).Request("GET", server.URL() + "/get-task");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Message().starts_with("Get \"" + server.URL() + "/get-task\": "))
      << answer.error().Message();
}

TEST(ClientTest, BodyBrokenMidwayIsAnError) {
  RawServer server([](const std::string&) {
    return RawServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"task\":"};
  });
  auto answer = New("").Request("GET", server.URL() + "/get-task");
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_FALSE(json::ReadRecord<task::Response>(*answer->Body));
}

TEST(ClientTest, ExchangeAndBuildErrors) {
  auto refused = New("").Request("GET", "http://127.0.0.1:1/get-task");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("Get \"http://127.0.0.1:1/get-task\": "))
      << refused.error().Message();

  auto noScheme = New("").Request("GET", "/get-task");
  ASSERT_FALSE(noScheme);
  EXPECT_EQ(noScheme.error().Message(), "Get \"/get-task\": unsupported protocol scheme \"\"");

  auto ftp = New("").Request("POST", "ftp://127.0.0.1/heartbeat", "{}");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().Message(), "Post \"ftp://127.0.0.1/heartbeat\": unsupported protocol scheme \"ftp\"");
}

// Answers /hop/N with a redirect to /hop/N-1 and /hop/0 with a body.
RawServer::Reply Hops(const std::string& req) {
  std::smatch m;
  std::regex_search(req, m, std::regex("^[A-Z]+ /hop/(\\d+) "));
  int n = std::stoi(m[1]);
  if (n == 0) return Ok(R"({"done":true})");
  return {"HTTP/1.1 302 Found\r\nLocation: /hop/" + std::to_string(n - 1) + "\r\nContent-Length: 0\r\n\r\n"};
}

TEST(ClientTest, RedirectsAreFollowedUpToTheLimit) {
  RawServer server(Hops);
  auto three = New("").Request("GET", server.URL() + "/hop/3");
  ASSERT_TRUE(three) << three.error().Message();
  EXPECT_EQ(three->StatusCode, 200);
  EXPECT_EQ(*three->Body->ReadAll(), R"({"done":true})");

  auto nine = New("").Request("GET", server.URL() + "/hop/9");
  ASSERT_TRUE(nine) << nine.error().Message();

  auto ten = New("").Request("GET", server.URL() + "/hop/10");
  ASSERT_FALSE(ten);
  EXPECT_EQ(ten.error().Message(), "Get \"" + server.URL() + "/hop/0\": stopped after 10 redirects");
}

TEST(ClientTest, RedirectMethodsAndToken) {
  RawServer other([](const std::string&) { return Ok("{}"); });
  RawServer server([&](const std::string& req) -> RawServer::Reply {
    if (req.starts_with("POST /see-other"))
      return {"HTTP/1.1 302 Found\r\nLocation: /landed\r\nContent-Length: 0\r\n\r\n"};
    if (req.starts_with("POST /keep"))
      return {"HTTP/1.1 307 Temporary Redirect\r\nLocation: /landed\r\nContent-Length: 0\r\n\r\n"};
    if (req.starts_with("GET /away")) {
      return {"HTTP/1.1 302 Found\r\nLocation: http://localhost:" + std::to_string(other.Port()) +
              "/there\r\nContent-Length: 0\r\n\r\n"};
    }
    return Ok("{}");
  });
  Client client = New("tok");
  ASSERT_TRUE(client.Request("POST", server.URL() + "/see-other", "{\"a\":1}"));
  ASSERT_TRUE(client.Request("POST", server.URL() + "/keep", "{\"a\":1}"));
  ASSERT_TRUE(client.Request("GET", server.URL() + "/away"));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_TRUE(reqs[1].starts_with("GET /landed ")) << reqs[1];
  EXPECT_EQ(BodyOf(reqs[1]), "");
  EXPECT_TRUE(reqs[3].starts_with("POST /landed ")) << reqs[3];
  EXPECT_EQ(BodyOf(reqs[3]), "{\"a\":1}");
  EXPECT_TRUE(HasHeader(reqs[3], "X-Qd-Agent-Token: tok"));
  auto away = other.Requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_FALSE(std::regex_search(away[0], std::regex("X-Qd-Agent-Token", std::regex::icase)))
      << "the token must not follow a redirect to another host\n"
      << away[0];
}

TEST(ClientTest, AnswerOutlivesItsClient) {
  RawServer server([](const std::string&) { return Ok(R"({"late":true})"); });
  std::optional<Answer> answer;
  {
    Client shortLived = New("");
    auto r = shortLived.Request("GET", server.URL() + "/x");
    ASSERT_TRUE(r) << r.error().Message();
    answer = std::move(*r);
  }
  auto body = answer->Body->ReadAll();
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, R"({"late":true})");
}

TEST(ClientTest, TwoThreadsShareOneClient) {
  RawServer server([](const std::string& req) {
    RawServer::Reply r = Ok(req.starts_with("POST") ? "" : "{}");
    r.close = false;
    return r;
  });
  Client client = New("t");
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
  beat.join();
  EXPECT_EQ(server.Requests().size(), 60u);
}

}  // namespace
}  // namespace quendril::httpclient

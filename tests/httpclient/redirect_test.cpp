/*
 * Checks the client's redirect rules as plain functions and state, with no network involved. A
 * RedirectChain carries one request's method, body and token state: Follow takes the answer's code
 * and says whether to go on, MoveTo then gets the first origin and the next URL, and the accessors
 * tell what the next request looks like. Table rows each get a fresh chain, so no row depends on
 * another.
 */
#include "app/httpclient/redirect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/httpclient/client.hpp"

namespace quendril::httpclient {
namespace {

// A URL that does not parse is reported and yields empty parts, so a typo in a table fails the
// test instead of reading through an empty handle.
URLParts Parts(const std::string& url) {
  auto handle = ParseURL("GET", url);
  EXPECT_TRUE(handle) << url;
  return handle ? PartsOf(handle->get()) : URLParts{};
}

TEST(RedirectTest, WhichAnswersAreFollowed) {
  struct Case {
    int code;
    std::string location;
    bool want;
  };
  const Case cases[] = {
      {301, "/a", true},  {302, "/a", true},  {303, "/a", true},  {307, "/a", true},  {308, "/a", true},
      {302, "", false},  // nowhere to go: the answer is the caller's
      {300, "/a", false}, {304, "/a", false}, {305, "/a", false}, {200, "/a", false}, {201, "/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRedirect(c.code, c.location), c.want) << c.code;
}

TEST(RedirectTest, MethodAndBodyAfterARedirect) {
  struct Case {
    std::string method;
    bool body;
    int code;
    std::string wantMethod;
    bool wantBody;
  };
  // POST turns into GET without its body on 301, 302 and 303, while 307 and 308 repeat the request
  // as it was. HEAD stays HEAD even on 303, and a GET that had a body loses it on 302.
  const Case cases[] = {
      {"POST", true, 301, "GET", false},   {"POST", true, 302, "GET", false},
      {"POST", true, 303, "GET", false},   {"PATCH", true, 303, "GET", false},
      {"POST", true, 307, "POST", true},   {"PUT", true, 308, "PUT", true},
      {"HEAD", false, 303, "HEAD", false}, {"GET", true, 302, "GET", false},
      {"GET", false, 307, "GET", false},   {"DELETE", false, 302, "GET", false},
  };
  for (const auto& c : cases) {
    RedirectChain chain(c.method, c.body, 10);
    ASSERT_TRUE(chain.Follow(c.code));
    EXPECT_EQ(chain.Method(), c.wantMethod) << c.method << " " << c.code;
    EXPECT_EQ(chain.WithBody(), c.wantBody) << c.method << " " << c.code;
  }
}

TEST(RedirectTest, TheLimitStopsTheChainAtThatRedirectAnswer) {
  for (int limit : {1, 2, 10}) {
    RedirectChain chain("POST", true, limit);
    // A limit of N lets N - 1 redirects through: with 10, nine are followed and the tenth is
    // refused; with 1 this loop does not run at all.
    for (int i = 1; i < limit; ++i) ASSERT_TRUE(chain.Follow(307)) << "redirect " << i << " of " << limit;
    // An accepted 303 would make this a GET without a body, so the two checks below show that a
    // refused Follow leaves the state alone.
    EXPECT_FALSE(chain.Follow(303)) << "limit " << limit;
    EXPECT_EQ(chain.Method(), "POST") << "the stopped request is named as it was sent";
    EXPECT_TRUE(chain.WithBody());
  }
}

TEST(RedirectTest, TheTokenGoesToTheFirstRequestsOriginOnly) {
  struct Case {
    std::vector<std::string> hops;  // after the first request's URL
    bool wantToken;
  };
  const std::string first = "http://api.example.com/get-task";
  const Case cases[] = {
      {{"http://api.example.com/other"}, true},
      {{"HTTP://API.Example.com:80/x"}, true},  // the same origin, spelt otherwise
      {{"http://api.example.com/a", "http://api.example.com/b"}, true},
      {{"http://evil.example.com/"}, false},
      {{"http://api.example.com:8080/"}, false},
      {{"https://api.example.com/"}, false},
      {{"http://example.com/"}, false},
      // Once sent elsewhere, the request does not win the token back.
      {{"http://other.test/", "http://api.example.com/get-task"}, false},
  };
  for (const auto& c : cases) {
    RedirectChain chain("GET", false, 10);
    const URLParts origin = Parts(first);
    for (const auto& hop : c.hops) {
      ASSERT_TRUE(chain.Follow(302));
      chain.MoveTo(origin, Parts(hop));
    }
    // Read after the last hop only, which is what lets the final row show that returning to the
    // first origin changes nothing.
    EXPECT_EQ(chain.WithToken(), c.wantToken) << c.hops.back();
  }
}

TEST(StatusTextTest, KnownCodesAndOthers) {
  EXPECT_EQ(StatusText(100), "Continue");
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(418), "I'm a teapot");
  EXPECT_EQ(StatusText(511), "Network Authentication Required");
  for (int unknown : {0, 99, 102, 299, 306, 509, 512, 999}) EXPECT_EQ(StatusText(unknown), "") << unknown;
}

}  // namespace
}  // namespace quendril::httpclient

// Asking a server which certificate it presents, where no real server is
// needed: the addresses accepted, the server names sent and an address where
// nothing answers. A served certificate is compared in nginx_test.cpp; the
// name asked for is pki::NameOf's, tested in tests/pki/pki_test.cpp.

#include "app/installers/verify/verify.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/e2e.hpp"

namespace quendril::installers::verify {
namespace {

TEST(VerifyTest, Endpoints) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    const char* port;
  };
  const Case cases[] = {
      {"shop.example:443", "shop.example", "443"},
      {"127.0.0.1:08443", "127.0.0.1", "8443"},
      {"[::1]:443", "::1", "443"},
      {"::1:443", nullptr, nullptr},
      {"shop.example", nullptr, nullptr},
      {":443", nullptr, nullptr},
      {"h:0", nullptr, nullptr},
      {"h:65536", nullptr, nullptr},
      {"h:44a", nullptr, nullptr},
      {"[::1]443", nullptr, nullptr},
      {"a b:443", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = ParseEndpoint(c.text);
    ASSERT_EQ(static_cast<bool>(e), c.host != nullptr);
    if (!e) continue;
    EXPECT_EQ(e->host, c.host);
    EXPECT_EQ(e->port, c.port);
  }
  EXPECT_EQ(ParseEndpoint("[::1]:443")->Text(), "[::1]:443");
}

// Only a host name goes out as the server name; an IP address goes out as
// none, anything else as none with the reason.
TEST(VerifyTest, ServerNames) {
  const std::string label63(63, 'a'), label64(64, 'a');
  // 4 labels of 63 and 3 dots make 255; 253 is the most a name may have.
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string name;
    bool sent;
    std::string why;  // empty: none
  };
  const Case cases[] = {
      {"shop.example", true, ""},
      {"Shop-1.EXAMPLE", true, ""},
      {"localhost", true, ""},
      {"xn--bcher-kva.example", true, ""},
      {label63 + ".example", true, ""},
      {longest, true, ""},
      {"192.0.2.7", false, ""},
      {"2001:db8::1", false, ""},
      {"::ffff:192.0.2.7", false, ""},
      {"", false, "the certificate names no host"},
      {"*.shop.example", false, R"("*.shop.example" is not a host name (a wildcard))"},
      {"shop..example", false, R"("shop..example" is not a host name (an empty label))"},
      {".shop.example", false, R"(".shop.example" is not a host name (an empty label))"},
      {"shop.example.", false, R"("shop.example." is not a host name (an empty label))"},
      {label64 + ".example", false,
       "\"" + label64 + ".example\" is not a host name (a label longer than 63 characters)"},
      {longest + "b", false, "\"" + longest + "b\" is not a host name (longer than 253 characters)"},
      {std::string("shop\0.evil.example", 18), false,
       R"("shop\x00.evil.example" is not a host name (a character other than letters, digits, hyphens and dots))"},
      {"shop\x1b[31m.example", false,
       R"("shop\x1b[31m.example" is not a host name (a character other than letters, digits, hyphens and dots))"},
      {"b\xC3\xBC"
       "cher.example",
       false,
       "\"b\xC3\xBC"
       "cher.example\" is not a host name (a character other than letters, digits, hyphens and "
       "dots)"},
      {"shop_1.example", false,
       R"("shop_1.example" is not a host name (a character other than letters, digits, hyphens and dots))"},
      {"[::1]", false,
       R"("[::1]" is not a host name (a character other than letters, digits, hyphens and dots))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ServerName s = ServerNameFor(c.name);
    EXPECT_EQ(s.sent, c.sent ? c.name : "");
    EXPECT_EQ(s.why, c.why);
  }
}

// A port held bound but not listening (so no other test takes it meanwhile):
// asked again until the (short) deadline, and the message names the address.
TEST(VerifyTest, NoConnectionNamesTheAddress) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  const auto pair = testing::SelfSignedPem("shop.example");
  auto r = Presents({"127.0.0.1", port}, pair.cert,
                    Pace{std::chrono::milliseconds(300), std::chrono::milliseconds(50)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "verify 127.0.0.1:" + port + ": connect: Connection refused");

  // A name that was not fit to send: the message ends with why.
  const auto wildcard = testing::SelfSignedPem("*.shop.example");
  r = Presents({"127.0.0.1", port}, wildcard.cert,
               Pace{std::chrono::milliseconds(300), std::chrono::milliseconds(50)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "verify 127.0.0.1:" + port +
                                     ": connect: Connection refused; no server name was sent: "
                                     "\"*.shop.example\" is not a host name (a wildcard)");
  ::close(fd);
}

}  // namespace
}  // namespace quendril::installers::verify

// Asking a server which certificate it presents, where no real server is
// needed: the addresses accepted and an address where nothing answers. A
// served certificate is compared in nginx_test.cpp; the name sent is
// pki::NameOf's, tested in tests/pki/pki_test.cpp.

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
  ::close(fd);
}

}  // namespace
}  // namespace quendril::installers::verify

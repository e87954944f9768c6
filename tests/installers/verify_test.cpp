// Asking a server which certificate it presents, where no real server is
// needed: the addresses accepted, the server names sent, an address where
// nothing answers, and peers that answer the clear-text upgrade wrongly. A
// served certificate is compared in nginx_test.cpp and, after each upgrade,
// against real mail and database servers in tests/e2e/tls_services_test.cpp;
// the name asked for is pki::NameOf's, tested in tests/pki/pki_test.cpp.

#include "app/installers/verify/verify.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/installers/support.hpp"
#include "tests/support/e2e.hpp"

namespace quendril::installers::verify {
namespace {

TEST(VerifyTest, Endpoints) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    const char* port;
    const char* scheme = "";
  };
  const Case cases[] = {
      {"shop.example:443", "shop.example", "443"},
      {"tls://shop.example:8443", "shop.example", "8443", "tls"},
      {"smtp://mail.example:587", "mail.example", "587", "smtp"},
      {"smtp://mail.example", "mail.example", "25", "smtp"},
      {"imap://mail.example", "mail.example", "143", "imap"},
      {"pop3://[::1]", "::1", "110", "pop3"},
      {"postgres://db.example", "db.example", "5432", "postgres"},
      {"tls://shop.example", nullptr, nullptr},
      {"smtp://", nullptr, nullptr},
      {"smtp://::1", nullptr, nullptr},
      {"smtp://mail.example:", nullptr, nullptr},
      {"smtp://mail.example/", nullptr, nullptr},
      {"SMTP://mail.example:25", nullptr, nullptr},
      {"https://shop.example:443", nullptr, nullptr},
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
    EXPECT_EQ(e->scheme, c.scheme);
  }
  EXPECT_EQ(ParseEndpoint("[::1]:443")->Text(), "[::1]:443");
  EXPECT_EQ(ParseEndpoint("smtp://[::1]")->Text(), "smtp://[::1]:25");
  EXPECT_EQ(ParseEndpoint("ftp\x1b://h:21").error().Message(),
            "unknown scheme \"ftp\\x1b\", not one of tls, smtp, imap, pop3 or postgres");
}

// A scheme that no dialogue stands for is refused before any file is written.
TEST(VerifyTest, UnknownSchemeTouchesNoFile) {
  testing::FileScene scene;
  auto r = testing::InstallByType(scene.Conf({{"fullchain_path", "{d}/full.pem"},
                                              {"key_path", "{d}/key.pem"},
                                              {"reload", "true"},
                                              {"verify", "ldap://h:389"}}),
                                  scene.location);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "verify must be host:port (unknown scheme \"ldap\", not one of tls, smtp, imap, pop3 or "
            "postgres), not \"ldap://h:389\"");
  EXPECT_TRUE(std::filesystem::is_empty(scene / "d"));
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

// A loopback peer that speaks first with replies[0], then answers whatever
// each read brings with the next reply, and closes once it has none left. An
// empty reply writes nothing: {"", ""} keeps silent until the test ends.
// Every connection gets the same script, one after the other.
class Talker {
 public:
  explicit Talker(std::vector<std::string> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(fd_, 8) != 0) {
      throw std::runtime_error("no loopback port to listen on");
    }
    port_ = std::to_string(ntohs(addr.sin_port));
    thread_ = std::thread([this] { serve(); });
  }
  ~Talker() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  Talker(const Talker&) = delete;
  Talker& operator=(const Talker&) = delete;

  const std::string& Port() const { return port_; }

 private:
  // Waits for `fd` to be readable, up to a tenth of a second at a time, while the test runs.
  bool readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }

  void serve() {
    while (readable(fd_)) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      for (size_t i = 0; i < replies_.size(); ++i) {
        if (i > 0) {
          char chunk[4096];
          if (!readable(c) || ::recv(c, chunk, sizeof chunk, 0) <= 0) break;
        }
        if (!replies_[i].empty()) ::send(c, replies_[i].data(), replies_[i].size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  std::vector<std::string> replies_;
  int fd_ = -1;
  std::string port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Peers that do not agree to the upgrade, or agree wrongly: each fails with
// the step and what was said, escaped and cut short, within the bounds.
TEST(VerifyTest, UpgradeRefusedOrMalformed) {
  const std::string esc = "454 \x1b[31m";  // 9 bytes, of which 200 are shown
  const std::string longReply = "220-" + std::string(100, 'g') + "\r\n";
  std::string endless;
  while (endless.size() <= 2 * 16384) endless += longReply;
  struct Case {
    const char* name;
    std::string scheme;
    std::vector<std::string> replies;
    std::string message;  // after "verify SCHEME://127.0.0.1:PORT: "
  };
  const Case cases[] = {
      {"a refusal escaped and cut short",
       "smtp",
       {"220 hi\r\n", "250 ok\r\n", esc + std::string(300, 'x') + "\r\n"},
       "STARTTLS: the server answered \"454 \\x1b[31m" + std::string(200 - 9, 'x') + "\"…"},
      {"replies of several lines read whole, then bytes sent ahead of the handshake",
       "smtp",
       {"220-mail.example\r\n220-second line\r\n220 ready\r\n", "250-mail.example\r\n250 STARTTLS\r\n",
        "220 go ahead\r\nINJECTED"},
       "STARTTLS: more followed the answer before the handshake"},
      {"a reply of other codes in its lines",
       "smtp",
       {"220-mail.example\r\n554 no\r\n"},
       "greeting: the server answered \"220-mail.example\\n554 no\""},
      {"a reply of many lines past the bound",
       "smtp",
       {endless},
       // The lines joined by line breaks, each shown as \n.
       "greeting: a reply longer than 16384 bytes: \"220-" + std::string(100, 'g') + "\\n220-" +
           std::string(91, 'g') + "\"…"},
      {"a line past the bound",
       "imap",
       {"* OK " + std::string(5000, 'a')},
       "greeting: a line longer than 4096 bytes: \"* OK " + std::string(195, 'a') + "\"…"},
      {"untagged lines passed over to the tagged answer",
       "imap",
       {"* OK ready\r\n", "* CAPABILITY IMAP4rev1\r\na1 BAD not now\r\n"},
       "STARTTLS: the server answered \"a1 BAD not now\""},
      {"a greeting that refuses",
       "pop3",
       {"-ERR go away\r\n"},
       "greeting: the server answered \"-ERR go away\""},
      // The command is read before the close: a close with it unread would
      // answer it with a reset, which the client may see before the end.
      {"the connection closed before the answer", "pop3", {"+OK hi\r\n", ""}, "STLS: the connection closed"},
      {"no greeting at all", "imap", {"", ""}, "greeting: no answer in time"},
      {"a database without TLS", "postgres", {"", "N"}, "SSLRequest: the server answered \"N\""},
  };
  const auto pair = testing::SelfSignedPem("mail.example");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Talker peer(c.replies);
    auto r = Presents({"127.0.0.1", peer.Port(), c.scheme}, pair.cert,
                      Pace{std::chrono::milliseconds(300), std::chrono::milliseconds(100)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "verify " + c.scheme + "://127.0.0.1:" + peer.Port() + ": " + c.message);
  }
}

}  // namespace
}  // namespace quendril::installers::verify

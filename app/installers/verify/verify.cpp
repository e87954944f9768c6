/*
 * Takes the leaf certificate out of a server's TLS handshake and compares it with the one
 * installed, repeating until they match or the time is up. Presents owns that loop and gets the
 * server name to send from ServerNameFor; each round calls servedLeaf, which opens a socket, runs
 * the scheme's clear-text exchange and then handshakes on that same descriptor. The socket is
 * non-blocking, so connecting and handshaking wait through Ready against one time limit per round.
 * ParseEndpoint turns text into the Endpoint these work on.
 */
#include "app/installers/verify/verify.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "app/installers/verify/upgrade.hpp"
#include "app/pki/pki.hpp"
#include "app/utils/fd/fd.hpp"
#include "app/utils/print/print.hpp"

namespace quendril::installers::verify {
namespace {

using Context = pki::Owned<SSL_CTX, SSL_CTX_free>;
using Connection = pki::Owned<SSL, SSL_free>;

// Five digits are enough for 65535, and the limit keeps std::stoi in ParseEndpoint within the
// range of int.
bool digitsOnly(std::string_view s) {
  return !s.empty() && s.size() <= 5 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A TCP connection to one of `at`'s addresses, non-blocking.
Result<Fd> connectTo(const Endpoint& at, Clock::time_point until) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(at.host.c_str(), at.port.c_str(), &hints, &found); rc != 0) {
    return Fail(Errorf("resolve: {}", ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  int lastErr = ECONNREFUSED;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (fd.Get() < 0) {
      lastErr = errno;
      continue;
    }
    if (::connect(fd.Get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        lastErr = errno;
        continue;
      }
      if (!Ready(fd.Get(), POLLOUT, until)) {
        lastErr = ETIMEDOUT;
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      // Writable only means that the connection attempt has ended; SO_ERROR tells whether it
      // succeeded.
      if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        lastErr = err;
        continue;
      }
    }
    return fd;
  }
  return Fail(Errorf("connect: {}", std::strerror(lastErr)));
}

// The leaf certificate `at` presents when asked for `name`.
Result<pki::Certificate> servedLeaf(const Endpoint& at, const std::string& name, Clock::time_point until) {
  auto fd = connectTo(at, until);
  if (!fd) return Fail(fd.error());
  // The exchange must be over before SSL_connect writes to the descriptor, as the service expects
  // clear text until then.
  if (auto upgraded = Upgrade(fd->Get(), at.scheme, until); !upgraded) return Fail(upgraded.error());
  Context ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail(Errorf("TLS: {}", pki::FirstError()));
  // Whether the chain is trusted is not the question: only which certificate
  // the server presents, compared byte for byte below.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // SSL_set_fd leaves the descriptor owned by `fd`, which was declared earlier and so closes only
  // after this connection is freed.
  Connection ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd->Get()) != 1) return Fail(Errorf("TLS: {}", pki::FirstError()));
  if (!name.empty() && SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1) {
    return Fail(Errorf("TLS: server name {}: {}", name, pki::FirstError()));
  }
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an entry left from before would be
    // taken for this call's failure.
    ERR_clear_error();
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const int why = SSL_get_error(ssl.get(), rc);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
      if (!Ready(fd->Get(), why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until)) {
        return Fail(Error("TLS handshake: timed out"));
      }
      continue;
    }
    if (why == SSL_ERROR_SYSCALL && errno != 0)
      return Fail(Errorf("TLS handshake: {}", std::strerror(errno)));
    return Fail(Errorf("TLS handshake: {}", pki::FirstError()));
  }
  pki::Certificate leaf(SSL_get1_peer_certificate(ssl.get()));
  if (!leaf) return Fail(Error("TLS handshake: no certificate presented"));
  return leaf;
}

}  // namespace

// Brackets keep the port's colon apart from those of an IPv6 address: host a:b with port 25 gives
// [a:b]:25.
std::string Endpoint::Text() const {
  const std::string address =
      host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  return scheme.empty() ? address : scheme + "://" + address;
}

Result<Endpoint> ParseEndpoint(std::string_view text) {
  auto bad = [&](const char* why) { return Fail(Error(why)); };
  Endpoint e;
  std::string_view defaultPort;
  if (const size_t mark = text.find("://"); mark != std::string_view::npos) {
    const std::string_view scheme = text.substr(0, mark);
    const auto port = DefaultPortOf(scheme);
    if (!port) {
      return Fail(Errorf("unknown scheme \"{}\", not one of {}", Escaped(scheme), KnownSchemes()));
    }
    e.scheme = std::string(scheme);
    defaultPort = *port;
    text.remove_prefix(mark + 3);
  }
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return bad("no closing bracket");
    e.host = std::string(text.substr(1, close - 1));
    rest = text.substr(close + 1);
    if (rest.empty() && !defaultPort.empty()) {
      rest = defaultPort;
    } else {
      if (rest.empty() || rest.front() != ':') return bad("no port");
      rest.remove_prefix(1);
    }
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos && defaultPort.empty()) return bad("no port");
    // Without a colon the whole text is the host, which gets this far only when the scheme
    // supplies a port. With one, the last colon splits: a:b:443 leaves a:b, refused below for want
    // of brackets.
    e.host = std::string(text.substr(0, colon));
    if (e.host.find(':') != std::string::npos) return bad("an IPv6 address goes in brackets");
    // A colon with nothing after it leaves an empty port, which fails as a bad port instead of
    // taking the default.
    rest = colon == std::string_view::npos ? defaultPort : text.substr(colon + 1);
  }
  if (e.host.empty()) return bad("no host");
  for (char c : e.host) {
    // The cast keeps bytes from 0x80 up from counting as negative, and so as control characters,
    // where char is signed.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '/' || c == '[' || c == ']')
      return bad("bad host");
  }
  if (!digitsOnly(rest)) return bad("bad port");
  const int port = std::stoi(std::string(rest));
  if (port < 1 || port > 65535) return bad("port out of range");
  e.port = std::to_string(port);
  return e;
}

ServerName ServerNameFor(std::string_view name) {
  auto refused = [&](std::string_view reason) {
    return ServerName{"", "\"" + Escaped(name) + "\" is not a host name (" + std::string(reason) + ")"};
  };
  if (name.empty()) return {"", "the certificate names no host"};
  const std::string text(name);
  in6_addr address;
  // Addresses are recognised before the host-name checks, which a dotted IPv4 address would pass.
  // The NUL test comes first because inet_pton reads a C string and would see only the part before
  // it.
  if (text.find('\0') == std::string::npos && (::inet_pton(AF_INET, text.c_str(), &address) == 1 ||
                                               ::inet_pton(AF_INET6, text.c_str(), &address) == 1)) {
    return {};
  }
  if (name.find('*') != std::string_view::npos) return refused("a wildcard");
  if (name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-.") !=
      std::string_view::npos) {
    return refused("a character other than letters, digits, hyphens and dots");
  }
  if (name.size() > 253) return refused("longer than 253 characters");
  // The last label is the one with no dot after it, so a trailing dot is refused: a.b. gives a, b
  // and an empty label.
  for (std::string_view rest = name;;) {
    const size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty()) return refused("an empty label");
    if (label.size() > 63) return refused("a label longer than 63 characters");
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return {text, ""};
}

Result<void> Presents(const Endpoint& at, std::string_view certificatePem, const Pace& pace) {
  auto installed = pki::FirstCertificate(certificatePem);
  // No later attempt could change this, so it fails before any connection is made.
  if (!installed) return Fail(Errorf("verify {}: the installed certificate does not parse", at.Text()));
  auto name = pki::NameOf(certificatePem);
  // Without a server name, the server answers with its default certificate.
  const ServerName server = ServerNameFor(name ? *name : "");
  const std::string& sni = server.sent;

  const auto deadline = Clock::now() + pace.within;
  std::string last;
  for (;;) {
    const auto attempt = Clock::now();
    // One attempt may not outlast the whole wait, but gets a fair time even at its end.
    const auto until = std::max(deadline, attempt + std::chrono::seconds(1));
    // Ten seconds at most per round leave time to ask again when a server goes silent. At the
    // default pace a round begun at 0 s has until 10 s, and one begun at 29.4 s has until 30.4 s.
    auto served = servedLeaf(at, sni, std::min(until, attempt + std::chrono::seconds(10)));
    if (served && pki::Same(served->get(), installed->get())) return {};
    last = served ? "served " + pki::Subject(served->get()) + " (SHA-256 " + pki::Fingerprint(served->get()) +
                        "), not the installed certificate"
                  : served.error().Message();
    if (Clock::now() + pace.every >= deadline) break;
    // Counted from the start of the round, so a round longer than `pace.every` is followed by the
    // next one at once.
    std::this_thread::sleep_until(attempt + pace.every);
  }
  if (!server.why.empty()) last += "; no server name was sent: " + server.why;
  return Fail(Errorf("verify {}: {}", at.Text(), last));
}

}  // namespace quendril::installers::verify

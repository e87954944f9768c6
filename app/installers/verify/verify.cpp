#include "app/installers/verify/verify.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "app/utils/fd/fd.hpp"

namespace quendril::installers::verify {
namespace {

using Clock = std::chrono::steady_clock;

struct Freer {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Freer>;

bool digitsOnly(std::string_view s) {
  return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Owned<X509> firstCertificate(std::string_view pem) {
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return Owned<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string opensslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no detail";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The subject as RFC 2253 text with control and non-ASCII characters escaped:
// it comes from whoever answers at that address.
std::string subjectOf(X509* cert) {
  Owned<BIO> out(BIO_new(BIO_s_mem()));
  if (!out || X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) < 0) return "?";
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : "(empty subject)";
}

std::string fingerprintOf(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) return "?";
  std::string text;
  for (unsigned int i = 0; i < n; ++i) {
    static const char* hex = "0123456789ABCDEF";
    if (i > 0) text += ':';
    text += hex[md[i] >> 4];
    text += hex[md[i] & 15];
  }
  return text;
}

// Waits for `fd` to be ready for `events` until `until`.
bool ready(int fd, short events, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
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
      if (!ready(fd.Get(), POLLOUT, until)) {
        lastErr = ETIMEDOUT;
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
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
Result<Owned<X509>> servedLeaf(const Endpoint& at, const std::string& name, Clock::time_point until) {
  auto fd = connectTo(at, until);
  if (!fd) return Fail(fd.error());
  Owned<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail(Errorf("TLS: {}", opensslError()));
  // Whether the chain is trusted is not the question: only which certificate
  // the server presents, compared byte for byte below.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  Owned<SSL> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd->Get()) != 1) return Fail(Errorf("TLS: {}", opensslError()));
  if (!name.empty() && SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1) {
    return Fail(Errorf("TLS: server name {}: {}", name, opensslError()));
  }
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const int why = SSL_get_error(ssl.get(), rc);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
      if (!ready(fd->Get(), why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until)) {
        return Fail(Error("TLS handshake: timed out"));
      }
      continue;
    }
    if (why == SSL_ERROR_SYSCALL && errno != 0) return Fail(Errorf("TLS handshake: {}", std::strerror(errno)));
    return Fail(Errorf("TLS handshake: {}", opensslError()));
  }
  Owned<X509> leaf(SSL_get1_peer_certificate(ssl.get()));
  if (!leaf) return Fail(Error("TLS handshake: no certificate presented"));
  return leaf;
}

}  // namespace

std::string Endpoint::Text() const {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

Result<Endpoint> ParseEndpoint(std::string_view text) {
  auto bad = [&](const char* why) { return Fail(Error(why)); };
  Endpoint e;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return bad("no closing bracket");
    e.host = std::string(text.substr(1, close - 1));
    rest = text.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return bad("no port");
    rest.remove_prefix(1);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("no port");
    e.host = std::string(text.substr(0, colon));
    if (e.host.find(':') != std::string::npos) return bad("an IPv6 address goes in brackets");
    rest = text.substr(colon + 1);
  }
  if (e.host.empty()) return bad("no host");
  for (char c : e.host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '/' || c == '[' || c == ']') return bad("bad host");
  }
  if (!digitsOnly(rest)) return bad("bad port");
  const int port = std::stoi(std::string(rest));
  if (port < 1 || port > 65535) return bad("port out of range");
  e.port = std::to_string(port);
  return e;
}

Result<std::string> NameOf(std::string_view certificatePem) {
  Owned<X509> cert = firstCertificate(certificatePem);
  if (!cert) return Fail(Error("the installed certificate does not parse"));
  Owned<GENERAL_NAMES> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
    if (g->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = g->d.dNSName;
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return std::string();
  ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, cn);
  if (n < 0) return std::string();
  std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return name;
}

Result<void> Presents(const Endpoint& at, std::string_view certificatePem, const Pace& pace) {
  Owned<X509> installed = firstCertificate(certificatePem);
  if (!installed) return Fail(Errorf("verify {}: the installed certificate does not parse", at.Text()));
  auto name = NameOf(certificatePem);
  // A name that is no host name (a wildcard) is not sent; the server answers
  // with its default then.
  std::string sni = name ? *name : "";
  if (sni.find('*') != std::string::npos || sni.find_first_of(" \t\r\n") != std::string::npos) sni.clear();

  const auto deadline = Clock::now() + pace.within;
  std::string last;
  for (;;) {
    const auto attempt = Clock::now();
    // One attempt may not outlast the whole wait, but gets a fair time even at its end.
    const auto until = std::max(deadline, attempt + std::chrono::seconds(1));
    auto served = servedLeaf(at, sni, std::min(until, attempt + std::chrono::seconds(10)));
    if (served && X509_cmp(served->get(), installed.get()) == 0) return {};
    last = served ? "served " + subjectOf(served->get()) + " (SHA-256 " + fingerprintOf(served->get()) +
                        "), not the installed certificate"
                  : served.error().Message();
    if (Clock::now() + pace.every >= deadline) break;
    std::this_thread::sleep_until(attempt + pace.every);
  }
  return Fail(Errorf("verify {}: {}", at.Text(), last));
}

}  // namespace quendril::installers::verify

#include "app/httpclient/proxy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quendril::httpclient {
namespace {

URLParts Parts(const std::string& url) {
  auto handle = ParseURL("GET", url);
  EXPECT_TRUE(handle) << url;
  return handle ? PartsOf(handle->get()) : URLParts{};
}

TEST(ProxyTest, WhichRequestsGoThroughAProxy) {
  struct Case {
    std::string http, https, noProxy, url, want;
  };
  const std::string h = "http://proxy:3128", s = "http://tls-proxy:3128";
  const Case cases[] = {
      {"", "", "", "http://example.com/", ""},
      // Each scheme has its own proxy.
      {h, s, "", "http://example.com/", h},
      {h, s, "", "https://example.com/", s},
      {h, "", "", "https://example.com/", ""},
      {"", s, "", "http://example.com/", ""},
      // Loopback hosts are always reached directly.
      {h, s, "", "http://localhost:8080/", ""},
      {h, s, "", "http://api.localhost/", ""},
      {h, s, "", "http://127.0.0.5/", ""},
      {h, s, "", "https://[::1]:8443/", ""},
      // NO_PROXY: everything, a name and its subdomains, a domain suffix.
      {h, s, "*", "https://example.com/", ""},
      {h, s, "example.com", "http://example.com/", ""},
      {h, s, "example.com", "http://api.example.com/", ""},
      {h, s, "example.com", "http://badexample.com/", h},
      {h, s, ".example.com", "http://example.com/", ""},
      {h, s, ".example.com", "http://api.example.com/", ""},
      {h, s, "*.example.com", "https://api.example.com/", ""},
      {h, s, "api.example.com", "http://example.com/", h},
      // Entries are trimmed, compared without case, empty ones skipped.
      {h, s, " ,, other.test ,\tEXAMPLE.Com ", "http://Example.com/", ""},
      // An entry with a port exempts that port only; a URL without one has its scheme's.
      {h, s, "example.com:8443", "https://example.com:8443/", ""},
      {h, s, "example.com:8443", "https://example.com/", s},
      {h, s, "example.com:443", "https://example.com/", ""},
      {h, s, "example.com:80", "http://example.com/", ""},
      {h, s, "10.0.0.1", "http://10.0.0.1:9000/", ""},
      {h, s, "10.0.0.1", "http://10.0.0.2/", h},
  };
  for (const auto& c : cases) {
    const ProxyEnv env{c.http, c.https, c.noProxy};
    EXPECT_EQ(std::string(ProxyFor(env, Parts(c.url))), c.want)
        << "NO_PROXY=\"" << c.noProxy << "\" " << c.url;
  }
}

}  // namespace
}  // namespace quendril::httpclient

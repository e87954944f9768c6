#pragma once

#include <functional>
#include <string>

#include "app/httpclient/url.hpp"

namespace quendril::httpclient {

// The proxies that the environment names.
struct ProxyEnv {
  std::string http, https, noProxy;

  // Reads HTTP_PROXY, HTTPS_PROXY and NO_PROXY through `getenv`, each in upper
  // case first and in lower case when that is unset or empty.
  static ProxyEnv From(const std::function<const char*(const char*)>& getenv);

  bool Any() const { return !http.empty() || !https.empty(); }
};

// The proxy a request to `target` goes through, "" for none: loopback hosts
// and hosts that NO_PROXY exempts are reached directly.
const char* ProxyFor(const ProxyEnv& env, const URLParts& target);

// The process's proxies, taken from its environment once, at the first
// request, so that values loaded from the environment file at start-up apply.
const ProxyEnv& Proxies();

}  // namespace quendril::httpclient

#pragma once

#include <string>

#include "app/config/settings.hpp"
#include "app/httpclient/url.hpp"

namespace quendril::httpclient {

// The proxies that the settings name.
struct ProxyEnv {
  std::string http, https, noProxy;

  static ProxyEnv Of(const config::Server& server) {
    return {server.httpProxy, server.httpsProxy, server.noProxy};
  }

  bool Any() const { return !http.empty() || !https.empty(); }
};

// The proxy a request to `target` goes through, "" for none: loopback hosts
// and hosts that NO_PROXY exempts are reached directly.
const char* ProxyFor(const ProxyEnv& env, const URLParts& target);

}  // namespace quendril::httpclient

/*
 * Chooses the proxy for one request: loopback hosts go direct, then the scheme picks the
 * configured proxy, and NO_PROXY is scanned only if there is one.
 */
#include "app/httpclient/proxy.hpp"

namespace quendril::httpclient {
namespace {

bool IsLoopback(const std::string& host) {
  return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") || host == "[::1]" ||
         host == "::1";
}

// Whether NO_PROXY exempts the host: "*", exact names, and domain suffixes;
// an entry with a port exempts that port only.
bool Exempt(const std::string& noProxy, const URLParts& u) {
  size_t i = 0;
  while (i <= noProxy.size()) {
    size_t j = noProxy.find(',', i);
    if (j == std::string::npos) j = noProxy.size();
    std::string entry = Lower(noProxy.substr(i, j - i));
    i = j + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    // For an all-blank entry the erase above has emptied it, and npos + 1 wraps to 0 here.
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    const std::string& host = u.host;
    size_t colon = entry.rfind(':');
    // Only a lone colon marks a port, so a bare IPv6 address stays whole.
    if (colon != std::string::npos && entry.find(']') == std::string::npos && entry.find(':') == colon) {
      if (entry.substr(colon + 1) != u.port) continue;
      entry.resize(colon);
    }
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (host == entry) return true;
    // Suffixes match at a dot: "example.com" covers "api.example.com", not "badexample.com".
    if (entry.starts_with(".") ? host.ends_with(entry) || host == entry.substr(1)
                               : host.ends_with("." + entry)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The result may point into `env`, which must outlive it unchanged.
const char* ProxyFor(const ProxyEnv& env, const URLParts& target) {
  if (IsLoopback(target.host)) return "";
  const std::string& proxy = target.scheme == "https" ? env.https : env.http;
  if (proxy.empty() || Exempt(env.noProxy, target)) return "";
  return proxy.c_str();
}

}  // namespace quendril::httpclient

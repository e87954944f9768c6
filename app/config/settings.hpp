#pragma once

#include <cstdlib>
#include <string>

// The settings the agent takes from its environment, and so from
// config/.env: each name spelt here once, for the modules that read it and
// for `check`, which tells where each came from.
namespace quendril::config {

inline constexpr const char* kAPIURL = "API_URL";
inline constexpr const char* kAPIToken = "API_TOKEN";
inline constexpr const char* kMetricsFile = "METRICS_FILE";
inline constexpr const char* kLogLevel = "LOG_LEVEL";
inline constexpr const char* kSSLCertFile = "SSL_CERT_FILE";
inline constexpr const char* kSSLCertDir = "SSL_CERT_DIR";
inline constexpr const char* kHTTPSProxy = "HTTPS_PROXY";
inline constexpr const char* kHTTPSProxyLower = "https_proxy";
inline constexpr const char* kHTTPProxy = "HTTP_PROXY";
inline constexpr const char* kHTTPProxyLower = "http_proxy";
inline constexpr const char* kNoProxy = "NO_PROXY";
inline constexpr const char* kNoProxyLower = "no_proxy";
inline constexpr const char* kOrg = "ORG";
inline constexpr const char* kCountry = "COUNTRY";
inline constexpr const char* kState = "STATE";
inline constexpr const char* kLocality = "LOCALITY";

struct EnvSetting {
  const char* name;
  const char* use;  // what the agent does with it
};

// Every setting, in the order that `check --verbose` tells their sources.
inline constexpr EnvSetting kEnvSettings[] = {
    {kAPIURL, "the management server's base URL, before each endpoint's path"},
    {kAPIToken, "the agent's token, sent with every request to the server"},
    {kMetricsFile, "the file the metrics are written to; none are written when unset"},
    {kLogLevel, "the least important lines the running agent writes: error, warning or info (the default)"},
    {kSSLCertFile, "a file of trusted roots, in place of the system's"},
    {kSSLCertDir, "a directory of trusted roots, in place of the system's"},
    {kHTTPSProxy, "the proxy for https requests"},
    {kHTTPSProxyLower, "the proxy for https requests, when HTTPS_PROXY is unset or empty"},
    {kHTTPProxy, "the proxy for http requests"},
    {kHTTPProxyLower, "the proxy for http requests, when HTTP_PROXY is unset or empty"},
    {kNoProxy, "the hosts reached without a proxy"},
    {kNoProxyLower, "the hosts reached without a proxy, when NO_PROXY is unset or empty"},
    {kOrg, "the organisation in the subject of a CSR"},
    {kCountry, "the country in the subject of a CSR"},
    {kState, "the state or province in the subject of a CSR"},
    {kLocality, "the locality in the subject of a CSR"},
};

// The value of a setting, "" when unset. Read at every call, so that what
// start-up loads from the environment file is seen.
inline std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Whether the environment holds `name`, even with an empty value.
inline bool IsSet(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace quendril::config

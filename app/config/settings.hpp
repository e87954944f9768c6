#pragma once

#include <functional>
#include <optional>
#include <string>

// The settings the agent takes from its environment, and so from
// config/.env: read once, at start-up, into one record that the rest of the
// agent is handed. Each name is spelt here once, for the modules that read the
// record and for `check`, which tells where each came from.
//
// Nothing changes the environment after start-up (the environment file is
// loaded before the record is made), so a record read then is what a read at
// every request or every CSR would find.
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

// Set by the system around the agent rather than by its operator.
inline constexpr const char* kPath = "PATH";
inline constexpr const char* kJournalStream = "JOURNAL_STREAM";
inline constexpr const char* kRequestMethod = "REQUEST_METHOD";

// The record is cut by who needs what, so that each part of the agent can be
// handed its own and nothing more.

// What speaking to the management server takes: nothing else of the record.
struct Server {
  std::string url{};    // the base URL, before each endpoint's path
  std::string token{};  // sent with every request
  // Trusted roots in place of the system's; empty: the system's.
  std::string caFile{}, caDir{};
  // The proxy for each scheme ("" for none) and the hosts reached without one.
  std::string httpsProxy{}, httpProxy{}, noProxy{};
  bool operator==(const Server&) const = default;
};

// The fields of a CSR's subject after its common name: what making keys and
// CSRs takes.
struct Subject {
  std::string org{}, country{}, state{}, locality{};
  bool operator==(const Subject&) const = default;
};

// How the running agent tells of itself.
struct Reporting {
  std::string metricsFile{};  // as written: a relative name is the base directory's
  std::string logLevel{};     // as written: start-up judges it
  bool operator==(const Reporting&) const = default;
};

// What the system sets around the agent.
struct Surroundings {
  // Where a program named without a slash is looked for, and the PATH that
  // programs are given; none when the environment has no PATH at all.
  std::optional<std::string> path{};
  std::string journalStream{};  // "DEVICE:INODE" of the journal's stream, as the service manager sets it
  bool operator==(const Surroundings&) const = default;
};

struct Settings {
  Server server{};
  Subject subject{};
  Reporting reporting{};
  Surroundings surroundings{};
  bool operator==(const Settings&) const = default;
};

// An environment to read from: the value of a name, or null when it is unset.
using Environment = std::function<const char*(const char* name)>;

// The process's own environment.
Environment ProcessEnvironment();

// How a row fills its member.
enum class Fill {
  Always,     // the value as read, "" when unset
  WhenEmpty,  // only when the rows before left the member empty
};

struct EnvSetting {
  const char* name;
  const char* use;  // what the agent does with it
  std::string& (*member)(Settings&);
  Fill fill = Fill::Always;
};

// Every setting an operator gives, in the order that `check --verbose` tells
// their sources. A lower-case proxy name stands in when its upper-case name is
// unset or empty.
inline constexpr EnvSetting kEnvSettings[] = {
    {kAPIURL, "the management server's base URL, before each endpoint's path",
     [](Settings& s) -> std::string& { return s.server.url; }},
    {kAPIToken, "the agent's token, sent with every request to the server",
     [](Settings& s) -> std::string& { return s.server.token; }},
    {kMetricsFile, "the file the metrics are written to; none are written when unset",
     [](Settings& s) -> std::string& { return s.reporting.metricsFile; }},
    {kLogLevel, "the least important lines the running agent writes: error, warning or info (the default)",
     [](Settings& s) -> std::string& { return s.reporting.logLevel; }},
    {kSSLCertFile, "a file of trusted roots, in place of the system's",
     [](Settings& s) -> std::string& { return s.server.caFile; }},
    {kSSLCertDir, "a directory of trusted roots, in place of the system's",
     [](Settings& s) -> std::string& { return s.server.caDir; }},
    {kHTTPSProxy, "the proxy for https requests",
     [](Settings& s) -> std::string& { return s.server.httpsProxy; }},
    {kHTTPSProxyLower, "the proxy for https requests, when HTTPS_PROXY is unset or empty",
     [](Settings& s) -> std::string& { return s.server.httpsProxy; }, Fill::WhenEmpty},
    {kHTTPProxy, "the proxy for http requests (not taken where REQUEST_METHOD is set, as under CGI)",
     [](Settings& s) -> std::string& { return s.server.httpProxy; }},
    {kHTTPProxyLower, "the proxy for http requests, when HTTP_PROXY is unset or empty",
     [](Settings& s) -> std::string& { return s.server.httpProxy; }, Fill::WhenEmpty},
    {kNoProxy, "the hosts reached without a proxy",
     [](Settings& s) -> std::string& { return s.server.noProxy; }},
    {kNoProxyLower, "the hosts reached without a proxy, when NO_PROXY is unset or empty",
     [](Settings& s) -> std::string& { return s.server.noProxy; }, Fill::WhenEmpty},
    {kOrg, "the organisation in the subject of a CSR",
     [](Settings& s) -> std::string& { return s.subject.org; }},
    {kCountry, "the country in the subject of a CSR",
     [](Settings& s) -> std::string& { return s.subject.country; }},
    {kState, "the state or province in the subject of a CSR",
     [](Settings& s) -> std::string& { return s.subject.state; }},
    {kLocality, "the locality in the subject of a CSR",
     [](Settings& s) -> std::string& { return s.subject.locality; }},
};

// The record that `environment` gives: every row of kEnvSettings, then the
// surroundings (PATH, JOURNAL_STREAM). Where REQUEST_METHOD is set, as under
// CGI, no http proxy is taken: a request's Proxy header can set HTTP_PROXY
// there.
Settings Read(const Environment& environment);

}  // namespace quendril::config

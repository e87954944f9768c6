#pragma once

// End-to-end harness: the development management server and the agent run as
// real processes in temporary directories, driven from a test.
//
// Harness failures (a server that does not start, an admin call that is
// refused) throw std::runtime_error, which fails the running test with its text.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/support.hpp"

namespace quendril::testing {

using namespace std::chrono_literals;

// One plain HTTP exchange made by a test, outside the agent's own client.
struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string caFile{};  // for https: the only CA trusted; empty: the system's roots
  std::chrono::milliseconds timeout = 30s;
};

struct HttpAnswer {
  long status = 0;  // 0 when no answer arrived
  std::string body;
  std::string error;  // why no answer arrived; empty when one did
};

HttpAnswer Http(const HttpRequest& request);

// The agent and the development server that this build made; the latter empty
// in a build without it.
std::filesystem::path AgentProgram();
std::filesystem::path DevServerProgram();

struct ProgramResult {
  std::optional<int> status;  // exit status, minus the signal number; no value when killed at the timeout
  std::string output;         // standard output and error together
};

// Runs a program (looked up on PATH when the name has no "/") with an argument
// list and no shell, standard input from the null device.
ProgramResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 60s);

// A fresh self-signed certificate for `cn` (valid two days) and its key, as
// PEM texts: material that the agent's checks before an installation accept.
struct PemPair {
  std::string cert, key;
};
PemPair SelfSignedPem(const std::string& cn);

// The same valid until `notAfter`, given as an ASN.1 time ("99991231235959Z",
// RFC 5280's end for no well-defined expiration). Made in-process: no openssl
// option of every version sets such an end.
PemPair SelfSignedPemUntil(const std::string& cn, const std::string& notAfter);

// A scripted fault: for the next `count` requests whose path matches `path` as
// a whole regular expression (and whose method is `method`, when set), wait
// `delayMs` first, then drop the connection, or answer `status` and `body`
// instead of the normal answer. With only a delay the normal answer follows.
struct Fault {
  std::string path{};
  std::string method{};
  int count = 1;
  std::optional<int> status{};
  std::optional<std::string> body{};
  int delayMs = 0;
  bool drop = false;
};

struct DevServerOptions {
  bool tls = false;                                  // HTTPS with a certificate from its own CA
  std::optional<std::string> token = "agent-token";  // the accepted agent token; no value: any
  std::string seed{};                                // JSON text of a seed file; empty: none
  // HTTPS with this pair instead of one from the server's CA; `tlsTrust` is the
  // file that a client must trust for it (the pair's CA, or the certificate itself).
  std::string tlsCert{};
  std::string tlsKey{};
  std::string tlsTrust{};
  std::vector<std::string> extraArgs{};
};

// The development management server on a free loopback port, with its state in
// a fresh temporary directory; stopped (SIGTERM, then SIGKILL) and reaped when
// the object goes.
class DevServer {
 public:
  explicit DevServer(DevServerOptions options = {});
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // "http://127.0.0.1:PORT" or "https://…", without a slash at the end.
  const std::string& BaseUrl() const { return baseUrl_; }
  // The server's CA: it issues the certificates for uploaded CSRs and, with
  // tls, signs the server's own certificate.
  const std::string& CaFile() const { return caFile_; }
  // What an HTTPS client must trust to reach this server (SSL_CERT_FILE for the
  // agent): CaFile(), or tlsTrust with a given pair.
  const std::string& TrustFile() const { return trustFile_; }
  const std::filesystem::path& StateDir() const { return stateDir_; }
  const std::optional<std::string>& Token() const { return options_.token; }
  // What the server wrote on standard error (one line per request).
  std::string Log() const;

  // Queues a task; gives its id.
  int64_t AddTask(int64_t certificateId, const std::string& taskType);
  // Adds or replaces a certificate from its JSON record ("id", "common_name",
  // "status", "cert_expiry_date_timestamp", "cert_expiry_days", "files"); gives its id.
  int64_t PutCertificate(const nlohmann::json& certificate);
  int64_t AddFault(const Fault& fault);
  void ClearFaults();
  // The recorded requests (admin calls excepted) in order of arrival, those
  // whose path matches `pathRegex` as a whole when it is given.
  nlohmann::json Requests(const std::string& pathRegex = "");
  void ClearRequests();
  // Tasks handed out, reports, heartbeats, certificates and issued certificates.
  nlohmann::json State();
  // Waits until `count` requests whose path matches have been answered (or
  // dropped); false when the timeout came first.
  // With `arrived`, a request counts once it has arrived, before it is answered.
  bool WaitForRequests(const std::string& pathRegex, size_t count, std::chrono::milliseconds timeout,
                       bool arrived = false);

  // One request to the server with the agent token header (when the server has
  // a token), as the agent would send it.
  HttpAnswer Call(const std::string& method, const std::string& path, const std::string& body = "");

 private:
  nlohmann::json admin(const std::string& method, const std::string& target, const nlohmann::json& body);

  DevServerOptions options_;
  TempDir dir_;
  std::filesystem::path stateDir_;
  std::string baseUrl_;
  std::string caFile_;
  std::string trustFile_;
  pid_t pid_ = -1;
};

// The agent the end-to-end tests run: the one that QUENDRIL_AGENT_BIN names in
// the environment when it is set and not empty (another build of the agent,
// such as the portable one), else this build's.
std::filesystem::path AgentUnderTest();

// The agent binary copied into a fresh base directory (so that config/ and
// data/ hang off it), run with its standard output and error in files and its
// working directory elsewhere; killed and reaped when the object goes.
class Agent {
 public:
  // `program` stands in for the agent in tests of this harness.
  explicit Agent(const std::filesystem::path& program = AgentUnderTest());
  // An installed agent, run where it lies and by the path given (a link
  // included); its base directory is that of the file the path resolves to.
  struct InPlace {};
  Agent(const std::filesystem::path& program, InPlace);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const std::filesystem::path& BaseDir() const { return baseDir_; }
  void WriteEnv(const std::string& text);               // config/.env
  void WriteCertificatesYaml(const std::string& text);  // config/certificates.yaml

  // Starts the agent with the test's environment less the agent's own variables
  // (API_URL, API_TOKEN, ORG, COUNTRY, STATE, LOCALITY) and the proxy variables,
  // then `env` applied on top (no value: unset).
  void Start(const std::map<std::string, std::optional<std::string>>& env = {},
             const std::vector<std::string>& args = {});

  // Waits until standard output (or error) holds `text`; false at the timeout
  // or when the agent ended without writing it.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);
  std::string Stdout() const;
  std::string Stderr() const;
  // The files standard output and error go to. Start opens them without
  // replacing a file that is there, so a test that makes one first knows its
  // device and inode (JOURNAL_STREAM) before the agent starts.
  std::filesystem::path StdoutFile() const;
  std::filesystem::path StderrFile() const;

  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  // The exit status once the agent has ended, minus the signal number when a
  // signal ended it; no value when it still runs at the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  bool waitForFile(const std::filesystem::path& file, const std::string& text,
                   std::chrono::milliseconds timeout);

  TempDir dir_;
  std::filesystem::path baseDir_;
  std::filesystem::path program_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace quendril::testing

#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/config/settings.hpp"
#include "app/json/json.hpp"
#include "app/utils/error/error.hpp"

namespace quendril::httpclient {

struct Exchange;  // one transfer in flight; owned by its Body

// Hands a finished exchange's transfer back to the calling thread for reuse.
struct ExchangeDone {
  void operator()(Exchange* exchange) const;
};
using ExchangePtr = std::unique_ptr<Exchange, ExchangeDone>;

// The answer's body as a stream. Closed by its destructor on every path; what
// is not read is never received. A body that grows past the client's bound
// fails, and so does one not complete by the exchange's deadline.
class Body : public json::Source {
 public:
  explicit Body(ExchangePtr exchange);
  ~Body() override;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  Result<std::string_view> Fill() override;
  std::optional<size_t> Remaining() const override;
  // Reads the rest of the body into a string.
  Result<std::string> ReadAll();
  void Close();

 private:
  ExchangePtr exchange_;
  std::string held_;  // the chunk last handed out by Fill
};

struct Answer {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found": code and reason phrase as sent
  std::unique_ptr<httpclient::Body> Body;
};

// The header that carries the agent's token to the server.
inline constexpr std::string_view kTokenHeader = "X-Qd-Agent-Token";

using Headers = std::vector<std::pair<std::string, std::string>>;
using HeaderView = std::pair<std::string_view, std::string_view>;

// Settings of the HTTP client that the agent does not change. Tests may shorten
// the bounds; the shipped agent always uses the defaults.
struct Settings {
  std::chrono::seconds connectTimeout{30};
  std::chrono::seconds tlsHandshakeTimeout{10};
  std::chrono::seconds keepAlive{30};
  std::chrono::seconds idleConnectionTimeout{90};
  long maxIdleConnections = 100;
  int redirectLimit = 10;  // the exchange fails at this redirect answer
  // An exchange during which nothing arrives for this long fails, so that a
  // server that accepts and never answers cannot hold the agent's loops.
  std::chrono::seconds stallTimeout{60};
  // An exchange not finished this long after it began (redirects and the
  // reading of the body included) fails, so that a server that trickles its
  // answer cannot hold a loop either.
  std::chrono::milliseconds deadline = std::chrono::minutes(2);
  // An answer whose body grows past this many bytes fails, and nothing of it is
  // kept: a hostile server cannot make the agent hold more.
  size_t maxBodyBytes = size_t{16} << 20;

  bool operator==(const Settings&) const = default;
};

class HTTP;  // connection pool and settings, shared by the threads that use a Client

// The agent's client of the management server: the server's part of the
// settings (its base URL, which the endpoints build on, the token, the roots
// trusted, the proxies) and the connections. Safe to use from several threads
// at once. Each thread keeps its transfers (the libcurl handles) for its whole
// life and reuses them from exchange to exchange and from Client to Client;
// the connections themselves belong to the Client.
class Client {
 public:
  Client(config::Server server, Settings settings);
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  const config::Server& Server() const;

  // Sends method to url with Content-Type, the agent token and Accept set; the
  // payload (already encoded JSON) becomes the body, its length known.
  Result<Answer> Request(std::string_view method, const std::string& url,
                         const std::optional<std::string>& payload = std::nullopt) const;

  // Encodes a record, list or text map as JSON and sends it as the payload.
  template <class T>
  Result<Answer> RequestJSON(std::string_view method, const std::string& url, const T& payload) const {
    return Request(method, url, json::Marshal(payload));
  }

  // Sends exactly the given headers (in order; an empty value is sent as an
  // empty value). The HTTP client adds no Accept header of its own.
  Result<Answer> Send(std::string_view method, const std::string& url, const Headers& headers,
                      const std::optional<std::string>& body) const;

 private:
  Result<Answer> send(std::string_view method, const std::string& url, std::span<const HeaderView> headers,
                      const std::optional<std::string>& body) const;

  std::shared_ptr<HTTP> http_;  // shared with the exchanges it started, which may outlive it
};

Client New(config::Server server);
Client New(config::Server server, Settings settings);

// The process-wide client. The service's start-up sets it before its threads
// start, and the check command sets it once it has read the settings; tests
// set their own. Setting it is safe only while no other thread
// uses the client. Default, when nothing has set it, makes a client with an
// empty server part (no URL, no token) on its first call (under the same
// condition) and keeps it.
void SetDefault(Client client);
const Client& Default();

// The transfers that the calling thread has made so far and keeps idle now.
struct TransferCount {
  size_t made = 0;
  size_t idle = 0;
};
TransferCount ThreadTransfers();

// Standard reason phrase for a status code ("Not Found"), empty when unknown.
std::string_view StatusText(int code);

}  // namespace quendril::httpclient

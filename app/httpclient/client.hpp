#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/json/json.hpp"
#include "app/utils/error/error.hpp"

namespace quendril::httpclient {

struct Exchange;  // one transfer in flight; owned by its Body

// The answer's body as a stream. Closed by its destructor on every path; what
// is not read is never received.
class Body : public json::Source {
 public:
  explicit Body(std::unique_ptr<Exchange> exchange);
  ~Body() override;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  Result<std::string_view> Fill() override;
  // Reads the rest of the body into a string.
  Result<std::string> ReadAll();
  void Close();

 private:
  std::unique_ptr<Exchange> exchange_;
  std::string held_;  // the chunk last handed out by Fill
};

struct Answer {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found": code and reason phrase as sent
  std::unique_ptr<httpclient::Body> Body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Settings of the HTTP client that the agent does not change. Tests may shorten
// the stall bound; the shipped agent always uses the defaults.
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
};

class HTTP;  // connection pool and settings, shared by the threads that use a Client

// The agent token and an HTTP client. Safe to use from several threads at once.
class Client {
 public:
  Client(std::string token, Settings settings);
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  std::string Token;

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
  std::shared_ptr<HTTP> http_;  // shared with the exchanges it started, which may outlive it
};

Client New(std::string token);
Client New(std::string token, Settings settings);

// The process-wide client, set once by start-up before any other thread uses it.
void SetDefault(Client client);
const Client& Default();

// Standard reason phrase for a status code ("Not Found"), empty when unknown.
std::string_view StatusText(int code);

}  // namespace quendril::httpclient

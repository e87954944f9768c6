#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "app/httpclient/client.hpp"
#include "app/httpclient/proxy.hpp"
#include "app/httpclient/url.hpp"

namespace quendril::httpclient {

// The connections, DNS answers and TLS sessions that the transfers of one
// Client share, and the Client's settings.
class HTTP {
 public:
  HTTP(config::Server server, Settings settings);
  // Every transfer has left the share by now: each exchange holds the pool
  // while it runs and detaches from it before letting go.
  ~HTTP();
  HTTP(const HTTP&) = delete;
  HTTP& operator=(const HTTP&) = delete;

  const Settings& settings() const { return settings_; }
  const config::Server& server() const { return server_; }
  const ProxyEnv& proxies() const { return proxies_; }
  CURLSH* share() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void Unlock(CURL*, curl_lock_data data, void* self);

  Settings settings_;
  config::Server server_;
  ProxyEnv proxies_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, 8> locks_;
};

// A libcurl easy handle and the multi handle that drives it. A thread keeps
// its transfers and sets them up again for every exchange, which saves making
// them (handles, buffers, the multi handle's wake-up socket pair) each time.
class Transfer {
 public:
  using Callback = size_t (*)(char* data, size_t size, size_t n, void* owner);

  // The answer's header lines and body bytes go to the callbacks, with `owner`.
  Transfer(Callback onHeader, Callback onData, void* owner);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const { return easy_; }
  CURLM* multi() const { return multi_; }
  // libcurl's own words for the last failure, "" when it left none.
  const char* errors() const { return errbuf_; }
  CURLU* target() const { return target_.get(); }

  // Sets the handle up for the next exchange of a client with these settings
  // and roots (see config::Server).
  void Configure(const Settings& s, const config::Server& server);
  // The method, and the body when there is one.
  void SetMethod(const std::string& method, const std::string* body);
  // The request's header lines, without the agent token when it does not go.
  void SetHeaders(std::span<const HeaderView> headers, bool withToken, bool withExpect);
  // Starts the request to `target` (through `proxy`, when not null) on the
  // connections of `http`, which the transfer holds until Stop.
  void Start(std::shared_ptr<HTTP> http, URLHandle target, const char* proxy);
  // Leaves the handles detached from the pool (whose Client may go at any
  // time). `succeeded` tells whether the transfer ran to its end without error.
  void Stop(bool succeeded);

 private:
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  Callback onHeader_, onData_;
  void* owner_;

  curl_slist* headerList_ = nullptr;
  Headers listedHeaders_;  // what headerList_ was made from
  bool listedToken_ = false, listedExpect_ = false;
  // Whether the handle is as the last exchange left it after a clean run on a
  // reused connection, with these settings and trusted certificates; see Configure.
  bool clean_ = false;
  std::optional<Settings> configured_;
  std::string caFile_, caDir_;
  char errbuf_[CURL_ERROR_SIZE] = {0};

  // The pool the easy handle is attached to while the exchange runs; it stays
  // alive as long as the exchange, whose Client may be gone.
  std::shared_ptr<HTTP> http_;
  URLHandle target_;
  bool added_ = false;
};

}  // namespace quendril::httpclient

#include "app/httpclient/transfer.hpp"

#include <algorithm>

namespace quendril::httpclient {

HTTP::HTTP(config::Server server, Settings settings)
    : settings_(settings), server_(std::move(server)), proxies_(ProxyEnv::Of(server_)) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HTTP::Lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HTTP::Unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HTTP::~HTTP() { curl_share_cleanup(share_); }

void HTTP::Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<HTTP*>(self)->locks_[static_cast<size_t>(data) % 8].lock();
}

void HTTP::Unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<HTTP*>(self)->locks_[static_cast<size_t>(data) % 8].unlock();
}

Transfer::Transfer(Callback onHeader, Callback onData, void* owner)
    : multi_(curl_multi_init()),
      easy_(curl_easy_init()),
      onHeader_(onHeader),
      onData_(onData),
      owner_(owner) {}

Transfer::~Transfer() {
  Stop(false);
  curl_slist_free_all(headerList_);
  curl_easy_cleanup(easy_);
  curl_multi_cleanup(multi_);
}

// After a clean exchange only what an exchange sets goes back to its default;
// otherwise the handle is reset and set up anew. The reset matters beyond the
// options: the handle counts the times libcurl sent a request again on a fresh
// connection because the server had closed the reused one, and gives up for
// good after five; only a reset clears that count, and a clean exchange (no
// new connection) has not added to it.
void Transfer::Configure(const Settings& s, const config::Server& server) {
  const std::string& file = server.caFile;
  const std::string& dir = server.caDir;
  if (clean_ && configured_ == s && caFile_ == file && caDir_ == dir) {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);  // no body, no HEAD
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, nullptr);
    return;
  }
  curl_easy_reset(easy_);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((s.connectTimeout + s.tlsHandshakeTimeout).count() * 1000));
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.keepAlive.count()));
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.keepAlive.count()));
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, static_cast<long>(s.idleConnectionTimeout.count()));
  curl_easy_setopt(easy_, CURLOPT_MAXCONNECTS, s.maxIdleConnections);
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.stallTimeout.count()));
  curl_easy_setopt(easy_, CURLOPT_PROXY, "");  // not libcurl's own reading of the environment
  // A trusted file or folder that is no longer named goes back to the system's.
  if (!file.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, file.c_str());
  if (!dir.empty()) curl_easy_setopt(easy_, CURLOPT_CAPATH, dir.c_str());
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, onHeader_);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, owner_);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, onData_);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, owner_);
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
  configured_ = s;
  caFile_ = file;
  caDir_ = dir;
}

void Transfer::SetMethod(const std::string& method, const std::string* body) {
  if (method == "HEAD") {
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || body != nullptr) {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (body != nullptr) {
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, body->c_str());
  }
}

// The list is made again only when the lines differ from the last exchange's
// (the same Client sends the same ones).
void Transfer::SetHeaders(std::span<const HeaderView> headers, bool withToken, bool withExpect) {
  const bool same = headerList_ != nullptr && listedToken_ == withToken && listedExpect_ == withExpect &&
                    std::equal(headers.begin(), headers.end(), listedHeaders_.begin(), listedHeaders_.end(),
                               [](const HeaderView& a, const auto& b) {
                                 return a.first == b.first && a.second == b.second;
                               });
  if (same) return;
  curl_slist_free_all(headerList_);
  headerList_ = nullptr;
  bool accept = false, agent = false;
  for (const auto& [name, value] : headers) {
    if (!withToken && SameName(name, kTokenHeader)) continue;
    accept = accept || SameName(name, "accept");
    agent = agent || SameName(name, "user-agent");
    // "Name;" is how an empty value is sent; "Name:" would drop the header.
    const std::string line = value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value);
    headerList_ = curl_slist_append(headerList_, line.c_str());
  }
  if (!accept) headerList_ = curl_slist_append(headerList_, "Accept:");
  // The server's logs name the agent and its version. Kept in the list, so
  // it costs nothing per request, unlike libcurl's own user-agent option.
  if (!agent) headerList_ = curl_slist_append(headerList_, "User-Agent: quendril-agent/" QUENDRIL_VERSION);
  // libcurl asks for 100-continue before a body beyond a size (1 kB in some
  // versions) and then waits for it; a small body goes without the header.
  if (withExpect) headerList_ = curl_slist_append(headerList_, "Expect:");
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
  listedHeaders_.assign(headers.begin(), headers.end());
  listedToken_ = withToken;
  listedExpect_ = withExpect;
}

void Transfer::Start(std::shared_ptr<HTTP> http, URLHandle target, const char* proxy) {
  http_ = std::move(http);
  curl_easy_setopt(easy_, CURLOPT_SHARE, http_->share());
  target_ = std::move(target);
  curl_easy_setopt(easy_, CURLOPT_CURLU, target_.get());
  if (proxy != nullptr) curl_easy_setopt(easy_, CURLOPT_PROXY, proxy);
  curl_multi_add_handle(multi_, easy_);
  added_ = true;
}

void Transfer::Stop(bool succeeded) {
  long connects = 1;
  if (added_) curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &connects);
  clean_ = added_ && succeeded && connects == 0;
  if (added_) curl_multi_remove_handle(multi_, easy_);
  added_ = false;
  if (http_) {
    curl_easy_setopt(easy_, CURLOPT_SHARE, nullptr);
    http_.reset();
  }
  curl_easy_setopt(easy_, CURLOPT_CURLU, nullptr);
  target_.reset();
  errbuf_[0] = '\0';
}

}  // namespace quendril::httpclient

#include "app/httpclient/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <span>

#include "app/utils/console/console.hpp"

namespace quendril::httpclient {
namespace {

using Clock = std::chrono::steady_clock;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Proxy settings are taken from the environment once, at the first request, so
// that values loaded from the environment file at start-up apply.
struct ProxyEnv {
  std::string http, https, noProxy;
};

const ProxyEnv& Proxies() {
  static std::once_flag once;
  static ProxyEnv env;
  std::call_once(once, [] {
    auto get = [](const char* upper, const char* lower) {
      const char* v = std::getenv(upper);
      if (v == nullptr || *v == '\0') v = std::getenv(lower);
      return std::string(v != nullptr ? v : "");
    };
    env.http = get("HTTP_PROXY", "http_proxy");
    env.https = get("HTTPS_PROXY", "https_proxy");
    env.noProxy = get("NO_PROXY", "no_proxy");
    // A CGI environment can be made to set HTTP_PROXY from a request header.
    if (std::getenv("REQUEST_METHOD") != nullptr) env.http.clear();
  });
  return env;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct URLFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using URLHandle = std::unique_ptr<CURLU, URLFree>;

// The parts of a URL that the token rule and the proxy choice look at.
struct URLParts {
  std::string scheme, host, port;
};

URLParts PartsOf(CURLU* u) {
  auto part = [&](CURLUPart p) {
    char* v = nullptr;
    std::string s;
    if (curl_url_get(u, p, &v, 0) == CURLUE_OK && v != nullptr) s = v;
    curl_free(v);
    return s;
  };
  URLParts out{Lower(part(CURLUPART_SCHEME)), Lower(part(CURLUPART_HOST)), part(CURLUPART_PORT)};
  if (out.port.empty()) out.port = out.scheme == "https" ? "443" : "80";
  return out;
}

bool operator==(const URLParts& a, const URLParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string OpName(std::string_view method) {
  std::string m = Lower(std::string(method));
  if (!m.empty()) m[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
  return m;
}

// The form in which an exchange error names its request: Get "url": reason.
Error ExchangeError(std::string_view method, const std::string& url, const std::string& reason) {
  return Error(fmt::format("{} \"{}\": {}", OpName(method), url, reason));
}

std::string Bytes(size_t n) {
  if (n % (size_t{1} << 20) == 0) return fmt::format("{} MiB", n >> 20);
  if (n % (size_t{1} << 10) == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} bytes", n);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameName(text.substr(0, prefix.size()), prefix);
}

// Parses the URL once; the transfer is given the parsed handle. Its parts are
// read from it only where they are needed (a proxy, a redirect).
Result<URLHandle> ParseURL(std::string_view method, const std::string& url) {
  if (url.find('\0') != std::string::npos)
    return Fail(Error(fmt::format("parse \"{}\": invalid control character in URL", url)));
  URLHandle handle(curl_url());
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_BAD_SCHEME || rc == CURLUE_MALFORMED_INPUT || rc == CURLUE_NO_HOST) {
    // Without a scheme the text is a bare path: the request can be built but
    // not sent anywhere.
    std::string scheme;
    size_t colon = url.find("://");
    if (colon != std::string::npos) scheme = url.substr(0, colon);
    return Fail(ExchangeError(method, url, fmt::format("unsupported protocol scheme \"{}\"", scheme)));
  }
  if (rc != CURLUE_OK) return Fail(Error(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc))));
  // A parsed URL begins with its scheme, so the text shows the usual ones.
  if (!StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://")) {
    const std::string scheme = PartsOf(handle.get()).scheme;
    if (scheme != "http" && scheme != "https") {
      return Fail(ExchangeError(method, url, fmt::format("unsupported protocol scheme \"{}\"", scheme)));
    }
  }
  return handle;
}

bool IsLoopback(const std::string& host) {
  return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") || host == "[::1]" ||
         host == "::1";
}

// Whether NO_PROXY exempts the host: "*", exact names, and domain suffixes.
bool Exempt(const std::string& noProxy, const URLParts& u) {
  size_t i = 0;
  while (i <= noProxy.size()) {
    size_t j = noProxy.find(',', i);
    if (j == std::string::npos) j = noProxy.size();
    std::string entry = Lower(noProxy.substr(i, j - i));
    i = j + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string host = u.host;
    size_t colon = entry.rfind(':');
    if (colon != std::string::npos && entry.find(']') == std::string::npos && entry.find(':') == colon) {
      if (entry.substr(colon + 1) != u.port) continue;
      entry.resize(colon);
    }
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (host == entry) return true;
    if (entry.starts_with(".") ? host.ends_with(entry) || host == entry.substr(1)
                               : host.ends_with("." + entry)) {
      return true;
    }
  }
  return false;
}

bool ProxiesSet() {
  const ProxyEnv& env = Proxies();
  return !env.http.empty() || !env.https.empty();
}

const char* ProxyFor(const URLParts& u) {
  const ProxyEnv& env = Proxies();
  if (IsLoopback(u.host)) return "";
  const std::string& proxy = u.scheme == "https" ? env.https : env.http;
  if (proxy.empty() || Exempt(env.noProxy, u)) return "";
  return proxy.c_str();
}

}  // namespace

// ---------- connection pool ----------

class HTTP {
 public:
  explicit HTTP(Settings settings) : settings_(settings) {
    GlobalInit();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HTTP::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HTTP::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Every transfer has left the share by now: each exchange holds the pool
  // while it runs and detaches from it before letting go.
  ~HTTP() { curl_share_cleanup(share_); }

  const Settings& settings() const { return settings_; }
  CURLSH* share() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<HTTP*>(self)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<HTTP*>(self)->locks_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) { return static_cast<size_t>(data) % 8; }

  Settings settings_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, 8> locks_;
};

// ---------- one exchange ----------

// A transfer (a curl multi and easy handle) and the state of the exchange that
// runs on it. The handles outlive the exchange: the thread keeps them and the
// next exchange sets them up again (Configure), which saves making them
// (handles, buffers, the multi handle's wake-up socket pair) on every request.
struct Exchange {
  // Body bytes held between the socket and the reader, at most (plus one
  // chunk of libcurl's).
  static constexpr size_t kKeptBuffer = size_t{64} << 10;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  curl_slist* headerList = nullptr;
  Headers listedHeaders;  // what headerList was made from
  bool listedToken = false, listedExpect = false;
  // Whether the handle is as the last exchange left it after a clean run on a
  // reused connection, with these settings and trusted certificates; see Configure.
  bool clean = false;
  std::optional<Settings> configured;
  std::string caFile, caDir;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // The pool the easy handle is attached to while the exchange runs; it stays
  // alive as long as the exchange, whose Client may be gone.
  std::shared_ptr<HTTP> http;
  URLHandle target;
  bool added = false;

  std::string method;
  std::string url;
  int code = 0;
  std::string status;
  bool http2 = false;
  std::string location;
  bool headersDone = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string pending;  // body bytes received but not yet handed out
  size_t received = 0;  // body bytes received
  size_t handedOut = 0;
  std::optional<size_t> announced;  // Content-Length of the answer
  size_t maxBody = 0;
  Clock::time_point deadline;
  std::chrono::milliseconds deadlineLength{0};
  bool tooLarge = false;
  bool late = false;
  bool paused = false;

  Exchange() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Exchange() {
    End();
    curl_slist_free_all(headerList);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Sets the handle up for the next exchange. After a clean exchange only
  // what an exchange sets goes back to its default; otherwise the handle is
  // reset and set up anew. The reset matters beyond the options: the handle
  // counts the times libcurl sent a request again on a fresh connection
  // because the server had closed the reused one, and gives up for good after
  // five; only a reset clears that count, and a clean exchange (no new
  // connection) has not added to it.
  void Configure(const Settings& s) {
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    if (file == nullptr) file = "";
    if (dir == nullptr) dir = "";
    if (clean && configured == s && caFile == file && caDir == dir) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);  // no body, no HEAD
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
      return;
    }
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>((s.connectTimeout + s.tlsHandshakeTimeout).count() * 1000));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.keepAlive.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.keepAlive.count()));
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(s.idleConnectionTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, s.maxIdleConnections);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.stallTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // not libcurl's own reading of the environment
    // A trusted file or folder that is no longer named goes back to the system's.
    if (*file != '\0') curl_easy_setopt(easy, CURLOPT_CAINFO, file);
    if (*dir != '\0') curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::OnData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
    configured = s;
    caFile = file;
    caDir = dir;
  }

  // The method, and the body when there is one.
  void SetMethod(const std::string& method, const std::string* body) {
    if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || body != nullptr) {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body != nullptr) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body->c_str());
    }
  }

  // The request's header lines, made again only when they differ from the
  // last exchange's (the same Client sends the same ones).
  void SetHeaders(std::span<const HeaderView> headers, bool withToken, bool withExpect) {
    const bool same = headerList != nullptr && listedToken == withToken && listedExpect == withExpect &&
                      std::equal(headers.begin(), headers.end(), listedHeaders.begin(), listedHeaders.end(),
                                 [](const HeaderView& a, const auto& b) { return a.first == b.first && a.second == b.second; });
    if (same) return;
    curl_slist_free_all(headerList);
    headerList = nullptr;
    bool accept = false, agent = false;
    for (const auto& [name, value] : headers) {
      if (!withToken && SameName(name, "x-qd-agent-token")) continue;
      accept = accept || SameName(name, "accept");
      agent = agent || SameName(name, "user-agent");
      // "Name;" is how an empty value is sent; "Name:" would drop the header.
      const std::string line = value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value);
      headerList = curl_slist_append(headerList, line.c_str());
    }
    if (!accept) headerList = curl_slist_append(headerList, "Accept:");
    // The server's logs name the agent and its version. Kept in the list, so
    // it costs nothing per request, unlike libcurl's own user-agent option.
    if (!agent) headerList = curl_slist_append(headerList, "User-Agent: quendril-agent/" QUENDRIL_VERSION);
    // libcurl asks for 100-continue before a body beyond a size (1 kB in some
    // versions) and then waits for it; a small body goes without the header.
    if (withExpect) headerList = curl_slist_append(headerList, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
    listedHeaders.assign(headers.begin(), headers.end());
    listedToken = withToken;
    listedExpect = withExpect;
  }

  // Leaves the handles detached from the pool (whose Client may go at any
  // time), and nothing of this exchange held.
  void End() {
    long connects = 1;
    if (added) curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    clean = added && done && result == CURLE_OK && connects == 0;
    if (added) curl_multi_remove_handle(multi, easy);
    added = false;
    if (http) {
      curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
      http.reset();
    }
    curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
    target.reset();
    errbuf[0] = '\0';
    code = 0;
    status.clear();
    http2 = false;
    location.clear();
    headersDone = false;
    done = false;
    result = CURLE_OK;
    // One large delivery must not stay with the thread.
    if (pending.capacity() > kKeptBuffer) std::string().swap(pending);
    pending.clear();
    received = 0;
    handedOut = 0;
    announced.reset();
    tooLarge = false;
    late = false;
    paused = false;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      ex->location.clear();
      size_t sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
      ex->http2 = !line.starts_with("HTTP/1.");
      ex->code = 0;
      for (char c : rest.substr(0, 3)) {
        if (c < '0' || c > '9') break;
        ex->code = ex->code * 10 + (c - '0');
      }
      while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
      ex->status.assign(rest);
    } else if (line.empty()) {
      if (ex->code >= 200) ex->headersDone = true;  // 1xx answers are followed by the real one
    } else {
      size_t colon = line.find(':');
      if (colon != std::string_view::npos && SameName(line.substr(0, colon), "location")) {
        std::string_view v = line.substr(colon + 1);
        v.remove_prefix(std::min(v.find_first_not_of(" \t"), v.size()));
        ex->location.assign(v);
      }
    }
    return size * n;
  }

  static size_t OnData(char* data, size_t size, size_t n, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    ex->headersDone = true;
    if (ex->pending.size() >= kKeptBuffer) {
      // One call of libcurl reads what the socket holds; the reader takes a
      // chunk at a time, so the rest waits in the socket, not in memory.
      ex->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (size * n > ex->maxBody - std::min(ex->maxBody, ex->received)) {
      // Past the bound: the transfer is aborted and what came of it dropped.
      ex->tooLarge = true;
      std::string().swap(ex->pending);
      return 0;
    }
    ex->received += size * n;
    ex->pending.append(data, size * n);
    return size * n;
  }

  // Moves the transfer on until `ready` holds or the transfer has ended; the
  // deadline ends it too.
  template <class Ready>
  void Drive(Ready ready) {
    while (!done && !ready()) {
      if (paused) {
        // Hands over the chunk held back at the pause, and reads on.
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
        if (ready()) break;
      }
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        late = true;
        done = true;
        break;
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (done || ready()) break;
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<int64_t>(wait.count(), 1000)), nullptr);
    }
  }

  // Why the exchange failed, when it did: the bound and the deadline in the
  // exchange-error form, libcurl's own reasons as it words them.
  std::optional<Error> Failure() const {
    if (tooLarge) return ExchangeError(method, url, "answer body larger than the " + Bytes(maxBody) + " limit");
    if (late) {
      return ExchangeError(method, url,
                           "no complete answer within the " + console::FormatDuration(deadlineLength) +
                               " deadline");
    }
    if (result == CURLE_OK) return std::nullopt;
    return Error(Reason());
  }

  std::string Reason() const {
    if (result == CURLE_OPERATION_TIMEDOUT && code == 0 &&
        std::string_view(errbuf).find("too slow") != std::string_view::npos) {
      return "no answer received in time";
    }
    if (errbuf[0] != '\0') return errbuf;
    return curl_easy_strerror(result);
  }
};

namespace {

// The calling thread's idle transfers. A thread needs one at a time, two while
// it holds one answer and starts another exchange; more are not kept.
class Transfers {
 public:
  static constexpr size_t kKeep = 2;

  // Nothing once the thread's transfers have gone with the thread.
  static Transfers* Mine() {
    if (gone_) return nullptr;
    static thread_local Transfers transfers;
    return &transfers;
  }

  ExchangePtr Take() {
    if (idle_.empty()) {
      ++made_;
      return ExchangePtr(new Exchange());
    }
    ExchangePtr ex(idle_.back().release());
    idle_.pop_back();
    return ex;
  }

  void Give(std::unique_ptr<Exchange> ex) {
    if (idle_.size() < kKeep) idle_.push_back(std::move(ex));
  }

  TransferCount Count() const { return {made_, idle_.size()}; }

  ~Transfers() { gone_ = true; }

 private:
  Transfers() = default;

  static thread_local bool gone_;
  std::vector<std::unique_ptr<Exchange>> idle_;
  size_t made_ = 0;
};

thread_local bool Transfers::gone_ = false;

// A thread that is ending gets transfers that it does not keep.
ExchangePtr TakeTransfer() {
  Transfers* mine = Transfers::Mine();
  return mine != nullptr ? mine->Take() : ExchangePtr(new Exchange());
}

}  // namespace

void ExchangeDone::operator()(Exchange* exchange) const {
  std::unique_ptr<Exchange> ex(exchange);
  ex->End();
  if (Transfers* mine = Transfers::Mine()) mine->Give(std::move(ex));
}

TransferCount ThreadTransfers() {
  Transfers* mine = Transfers::Mine();
  return mine != nullptr ? mine->Count() : TransferCount{};
}

Body::Body(ExchangePtr exchange) : exchange_(std::move(exchange)) {}
Body::~Body() = default;

void Body::Close() { exchange_.reset(); }

Result<std::string_view> Body::Fill() {
  if (!exchange_) return std::string_view();
  Exchange& ex = *exchange_;
  ex.Drive([&] { return !ex.pending.empty(); });
  if (ex.tooLarge) return Fail(*ex.Failure());
  if (!ex.pending.empty()) {
    held_.swap(ex.pending);
    ex.pending.clear();
    ex.handedOut += held_.size();
    return std::string_view(held_);
  }
  if (auto failure = ex.Failure()) return Fail(*failure);
  return std::string_view();
}

std::optional<size_t> Body::Remaining() const {
  if (!exchange_) return 0;
  const Exchange& ex = *exchange_;
  const size_t total = std::min(ex.announced.value_or(ex.maxBody), ex.maxBody);
  return total - std::min(total, ex.handedOut);
}

Result<std::string> Body::ReadAll() {
  std::string all;
  for (;;) {
    auto chunk = Fill();
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) return all;
    all.append(*chunk);
  }
}

// ---------- client ----------

Client::Client(std::string token, Settings settings)
    : Token(std::move(token)), http_(std::make_shared<HTTP>(settings)) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result<Answer> Client::Request(std::string_view method, const std::string& url,
                               const std::optional<std::string>& payload) const {
  const HeaderView headers[] = {
      {"Content-Type", "application/json"},
      {"X-Qd-Agent-Token", Token},
      {"Accept", "application/json"},
  };
  return send(method, url, headers, payload);
}

Result<Answer> Client::Send(std::string_view method, const std::string& url, const Headers& headers,
                            const std::optional<std::string>& body) const {
  const std::vector<HeaderView> views(headers.begin(), headers.end());
  return send(method, url, views, body);
}

Result<Answer> Client::send(std::string_view method, const std::string& url, std::span<const HeaderView> headers,
                            const std::optional<std::string>& body) const {
  const Settings& s = http_->settings();
  const auto deadline = Clock::now() + s.deadline;
  std::string curMethod(method);
  std::string curURL = url;
  const std::string* curBody = body ? &*body : nullptr;
  auto target = ParseURL(method, url);
  if (!target) return Fail(target.error());
  std::optional<URLParts> origin;  // read at the first redirect
  bool withToken = true;           // not once a redirect has led to another host

  for (int redirects = 0;; ++redirects) {
    ExchangePtr ex = TakeTransfer();
    ex->Configure(s);
    ex->http = http_;
    ex->method = curMethod;
    ex->url = curURL;
    ex->maxBody = s.maxBodyBytes;
    ex->deadline = deadline;
    ex->deadlineLength = s.deadline;
    CURL* e = ex->easy;
    curl_easy_setopt(e, CURLOPT_SHARE, http_->share());
    ex->target = std::move(*target);
    curl_easy_setopt(e, CURLOPT_CURLU, ex->target.get());
    if (ProxiesSet()) curl_easy_setopt(e, CURLOPT_PROXY, ProxyFor(PartsOf(ex->target.get())));
    ex->SetMethod(curMethod, curBody);
    ex->SetHeaders(headers, withToken, curBody != nullptr && curBody->size() > 1024);

    curl_multi_add_handle(ex->multi, e);
    ex->added = true;
    ex->Drive([&] { return ex->headersDone; });
    if (ex->tooLarge || ex->late) return Fail(*ex->Failure());
    if (!ex->headersDone) {
      return Fail(ExchangeError(curMethod, curURL,
                                ex->result == CURLE_OK ? std::string("unexpected EOF") : ex->Reason()));
    }

    bool redirect =
        (ex->code == 301 || ex->code == 302 || ex->code == 303 || ex->code == 307 || ex->code == 308) &&
        !ex->location.empty();
    if (!redirect) {
      curl_off_t length = -1;
      if (curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
        ex->announced = static_cast<size_t>(length);
      }
      Answer answer;
      answer.StatusCode = ex->code;
      answer.Status = ex->status;
      if (ex->http2 || answer.Status.size() <= 3) {
        std::string_view text = StatusText(ex->code);
        answer.Status = fmt::format("{:03d}{}{}", ex->code, text.empty() ? "" : " ", text);
      }
      answer.Body = std::make_unique<httpclient::Body>(std::move(ex));
      return answer;
    }

    if (!origin) origin = PartsOf(ex->target.get());
    char* next = nullptr;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) {
      return Fail(ExchangeError(curMethod, curURL,
                                fmt::format("failed to parse Location header \"{}\"", ex->location)));
    }
    std::string nextURL = next;
    if (redirects + 1 >= s.redirectLimit) {
      return Fail(
          ExchangeError(curMethod, nextURL, fmt::format("stopped after {} redirects", s.redirectLimit)));
    }
    if (ex->code == 301 || ex->code == 302 || ex->code == 303) {
      if (curMethod != "GET" && curMethod != "HEAD") curMethod = "GET";
      curBody = nullptr;
    }
    ex.reset();  // this hop's transfer is free again before the next hop takes one
    target = ParseURL(curMethod, nextURL);
    if (!target) return Fail(target.error());
    // The agent token is meant for the management server alone: a redirect to
    // another host does not get it.
    if (!(PartsOf(target->get()) == *origin)) withToken = false;
    curURL = std::move(nextURL);
  }
}

Client New(std::string token) { return Client(std::move(token), Settings{}); }
Client New(std::string token, Settings settings) { return Client(std::move(token), settings); }

namespace {
std::unique_ptr<Client> defaultClient;  // set once by start-up, read-only afterwards
}

void SetDefault(Client client) { defaultClient = std::make_unique<Client>(std::move(client)); }

const Client& Default() {
  if (!defaultClient) defaultClient = std::make_unique<Client>(New(""));
  return *defaultClient;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace quendril::httpclient

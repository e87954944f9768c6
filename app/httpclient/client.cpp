/*
 * Sends a request and follows its redirects itself, one exchange for each hop, and returns once
 * the headers of the final answer are in. Each redirect's exchange goes back to the thread before
 * the next hop takes one; the last moves into the answer's Body, which reads the rest on demand.
 * The redirect chain says which method, body and token the next hop carries.
 */
#include "app/httpclient/client.hpp"

#include "app/httpclient/exchange.hpp"
#include "app/httpclient/proxy.hpp"
#include "app/httpclient/redirect.hpp"

namespace quendril::httpclient {

Client::Client(config::Server server, Settings settings)
    : http_(std::make_shared<HTTP>(std::move(server), settings)) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const config::Server& Client::Server() const { return http_->server(); }

Result<Answer> Client::Request(std::string_view method, const std::string& url,
                               const std::optional<std::string>& payload) const {
  // These views borrow the token from the shared settings and are used only during the call.
  const HeaderView headers[] = {
      {"Content-Type", "application/json"},
      {kTokenHeader, http_->server().token},
      {"Accept", "application/json"},
  };
  return send(method, url, headers, payload);
}

Result<Answer> Client::Send(std::string_view method, const std::string& url, const Headers& headers,
                            const std::optional<std::string>& body) const {
  const std::vector<HeaderView> views(headers.begin(), headers.end());
  return send(method, url, views, body);
}

namespace {

// The answer whose headers have arrived, its body still to come.
Answer AnswerOf(ExchangePtr ex) {
  // Without a Content-Length libcurl reports -1. The announced length then stays unset, and
  // Body::Remaining counts from the size bound instead.
  curl_off_t length = -1;
  if (curl_easy_getinfo(ex->transfer.easy(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    ex->progress.announced = static_cast<size_t>(length);
  }
  Answer answer;
  answer.StatusCode = ex->progress.code;
  answer.Status = ex->status;
  // HTTP/2 sends no reason phrase; nor do some servers.
  if (ex->progress.http2 || answer.Status.size() <= 3) {
    std::string_view text = StatusText(ex->progress.code);
    // A bare "404" becomes "404 Not Found"; a code without a known phrase stays as its three
    // digits, with no trailing space.
    answer.Status = fmt::format("{:03d}{}{}", ex->progress.code, text.empty() ? "" : " ", text);
  }
  // Comes last because it gives the exchange away, and the lines above still read from it.
  answer.Body = std::make_unique<httpclient::Body>(std::move(ex));
  return answer;
}

}  // namespace

Result<Answer> Client::send(std::string_view method, const std::string& url,
                            std::span<const HeaderView> headers,
                            const std::optional<std::string>& body) const {
  const Settings& s = http_->settings();
  // Taken once, before the loop, so that all hops share one time limit; taking it at each hop
  // would give every redirect a fresh one.
  const auto deadline = Exchange::Clock::now() + s.deadline;
  RedirectChain chain(method, body.has_value(), s.redirectLimit);
  std::string curURL = url;
  auto target = ParseURL(method, url);
  if (!target) return Fail(target.error());
  std::optional<URLParts> origin;  // read at the first redirect

  for (;;) {
    const std::string* curBody = chain.WithBody() ? &*body : nullptr;
    ExchangePtr ex = TakeExchange();
    ex->Begin(chain.Method(), curURL, *http_, deadline);
    ex->transfer.SetMethod(chain.Method(), curBody);
    ex->transfer.SetHeaders(headers, chain.WithToken(), curBody != nullptr && curBody->size() > 1024);
    const ProxyEnv& proxies = http_->proxies();
    // Chosen before Start, which takes the parsed URL away; from then on it is read through the
    // transfer's target().
    const char* proxy = proxies.Any() ? ProxyFor(proxies, PartsOf(target->get())) : nullptr;
    ex->transfer.Start(http_, std::move(*target), proxy);

    ex->Drive([&] { return ex->progress.headersDone; });
    const Exchange::Progress& p = ex->progress;
    // Must come before the checks below. A late exchange has ended with its result still CURLE_OK
    // and would pass for an unexpected EOF; one that is too large has headersDone set and would
    // pass for an answer.
    if (p.tooLarge || p.late) return Fail(*ex->Failure());
    if (!p.headersDone) {
      return Fail(ExchangeError(chain.Method(), curURL,
                                p.result == CURLE_OK ? std::string("unexpected EOF") : ex->Reason()));
    }
    if (!IsRedirect(p.code, ex->location)) return AnswerOf(std::move(ex));

    // Stays the first URL's parts for the whole chain, so each later hop is compared with where
    // the request began, not with the hop before it.
    if (!origin) origin = PartsOf(ex->transfer.target());
    char* next = nullptr;
    curl_easy_getinfo(ex->transfer.easy(), CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) {
      return Fail(ExchangeError(chain.Method(), curURL,
                                fmt::format("failed to parse Location header \"{}\"", ex->location)));
    }
    // Copied because libcurl owns the text behind `next`, and the exchange is given back before
    // the URL is used.
    std::string nextURL = next;
    if (!chain.Follow(p.code)) {
      return Fail(
          ExchangeError(chain.Method(), nextURL, fmt::format("stopped after {} redirects", s.redirectLimit)));
    }
    ex.reset();  // this hop's transfer is free again before the next hop takes one
    target = ParseURL(chain.Method(), nextURL);
    if (!target) return Fail(target.error());
    chain.MoveTo(*origin, PartsOf(target->get()));
    curURL = std::move(nextURL);
  }
}

Client New(config::Server server) { return Client(std::move(server), Settings{}); }
Client New(config::Server server, Settings settings) { return Client(std::move(server), settings); }

namespace {
std::unique_ptr<Client> defaultClient;
}

void SetDefault(Client client) { defaultClient = std::make_unique<Client>(std::move(client)); }

// The reference holds until the next SetDefault, which destroys the client it replaces.
const Client& Default() {
  if (!defaultClient) defaultClient = std::make_unique<Client>(New(config::Server{}));
  return *defaultClient;
}

}  // namespace quendril::httpclient

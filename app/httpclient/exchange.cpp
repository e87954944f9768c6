/*
 * Runs one libcurl transfer at a time on the calling thread, and only while somebody waits for it:
 * Drive calls Step, libcurl calls OnHeader and OnData from inside it, and these record what came
 * in Progress and `pending`. Body::Fill drives the transfer until there are bytes to hand out.
 * When the Body lets go, the exchange is ended and joins the idle ones of the thread it is on.
 */
#include "app/httpclient/exchange.hpp"

#include <algorithm>
#include <vector>

#include "app/utils/console/console.hpp"

namespace quendril::httpclient {
namespace {

// Uses the largest unit that divides evenly: 16777216 gives "16 MiB", 2048 gives "2 KiB" and 1536
// stays "1536 bytes".
std::string Bytes(size_t n) {
  if (n % (size_t{1} << 20) == 0) return fmt::format("{} MiB", n >> 20);
  if (n % (size_t{1} << 10) == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} bytes", n);
}

// The calling thread's idle exchanges. A thread needs one at a time, two while
// it holds one answer and starts another exchange; more are not kept.
class Idle {
 public:
  static constexpr size_t kKeep = 2;

  // Nothing once the thread's exchanges have gone with the thread.
  static Idle* Mine() {
    // Asked first because a Body may be destroyed late in the thread's end, after `idle` itself;
    // the plain flag can still be read then.
    if (gone_) return nullptr;
    static thread_local Idle idle;
    return &idle;
  }

  ExchangePtr Take() {
    if (idle_.empty()) {
      ++made_;
      return ExchangePtr(new Exchange());
    }
    // Moves the exchange from a pointer that deletes to one that gives back. The one returned last
    // is taken first.
    ExchangePtr ex(idle_.back().release());
    idle_.pop_back();
    return ex;
  }

  void Give(std::unique_ptr<Exchange> ex) {
    // Past the limit the exchange is not stored and is deleted as the parameter goes out of scope.
    if (idle_.size() < kKeep) idle_.push_back(std::move(ex));
  }

  TransferCount Count() const { return {made_, idle_.size()}; }

  ~Idle() { gone_ = true; }

 private:
  Idle() = default;

  static thread_local bool gone_;
  std::vector<std::unique_ptr<Exchange>> idle_;
  size_t made_ = 0;
};

thread_local bool Idle::gone_ = false;

}  // namespace

// ---------- one exchange ----------

void Exchange::Begin(std::string_view method, const std::string& url, const HTTP& http,
                     Clock::time_point deadline) {
  const Settings& s = http.settings();
  progress = Progress{};
  progress.maxBody = s.maxBodyBytes;
  progress.deadline = deadline;
  progress.deadlineLength = s.deadline;
  this->method.assign(method);
  this->url.assign(url);
  status.clear();
  location.clear();
  pending.clear();
  transfer.Configure(s, http.server());
}

// Runs when the exchange is given back and again from its destructor, so it must stand being
// repeated.
void Exchange::End() {
  transfer.Stop(progress.done && progress.result == CURLE_OK);
  // One large delivery must not stay with the thread.
  if (pending.capacity() > kKeptBuffer) std::string().swap(pending);
  pending.clear();
}

size_t Exchange::OnHeader(char* data, size_t size, size_t n, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  Progress& p = ex->progress;
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line starts a new answer, so a Location from an earlier one, such as a 1xx,
    // must not remain.
    ex->location.clear();
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    // find_first_not_of gives npos when nothing but spaces is left; the min turns that into the
    // whole length, which remove_prefix can take.
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    p.http2 = !line.starts_with("HTTP/1.");
    // Built digit by digit: "404 Not Found" goes 4, 40, 404. A line without digits there leaves 0,
    // which never counts as a finished answer below.
    p.code = 0;
    for (char c : rest.substr(0, 3)) {
      if (c < '0' || c > '9') break;
      p.code = p.code * 10 + (c - '0');
    }
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    ex->status.assign(rest);
  } else if (line.empty()) {
    if (p.code >= 200) p.headersDone = true;  // 1xx answers are followed by the real one
  } else {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && SameName(line.substr(0, colon), "location")) {
      std::string_view v = line.substr(colon + 1);
      v.remove_prefix(std::min(v.find_first_not_of(" \t"), v.size()));
      ex->location.assign(v);
    }
  }
  // Any other count would make libcurl abort the transfer.
  return size * n;
}

size_t Exchange::OnData(char* data, size_t size, size_t n, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  Progress& p = ex->progress;
  p.headersDone = true;
  if (ex->pending.size() >= kKeptBuffer) {
    // One call of libcurl reads what the socket holds; the reader takes a
    // chunk at a time, so the rest waits in the socket, not in memory.
    p.paused = true;
    // libcurl keeps this chunk and delivers it again once Drive resumes the transfer, so it is not
    // counted as received yet.
    return CURL_WRITEFUNC_PAUSE;
  }
  // Compares with the room left, so the sum cannot overflow: with a bound of 100 and 90 received,
  // 10 more bytes pass and 11 fail.
  if (size * n > p.maxBody - std::min(p.maxBody, p.received)) {
    // Past the bound: the transfer is aborted and what came of it dropped.
    p.tooLarge = true;
    std::string().swap(ex->pending);
    return 0;
  }
  p.received += size * n;
  ex->pending.append(data, size * n);
  return size * n;
}

void Exchange::Step() {
  int running = 0;
  curl_multi_perform(transfer.multi(), &running);
  int queued = 0;
  // The end of a transfer and its result come only as a message; until it is read, result keeps
  // its initial CURLE_OK.
  while (CURLMsg* msg = curl_multi_info_read(transfer.multi(), &queued)) {
    if (msg->msg == CURLMSG_DONE) {
      progress.done = true;
      progress.result = msg->data.result;
    }
  }
}

std::optional<Error> Exchange::Failure() const {
  const Progress& p = progress;
  // The two flags go before the result: an aborted write would otherwise be worded as libcurl's
  // own error, and a late exchange, whose result is still CURLE_OK, would count as no failure.
  if (p.tooLarge)
    return ExchangeError(method, url, "answer body larger than the " + Bytes(p.maxBody) + " limit");
  if (p.late) {
    return ExchangeError(
        method, url,
        "no complete answer within the " + console::FormatDuration(p.deadlineLength) + " deadline");
  }
  if (p.result == CURLE_OK) return std::nullopt;
  return Error(Reason());
}

std::string Exchange::Reason() const {
  const std::string_view errors = transfer.errors();
  // A code of 0 means that no status line came; a stall in the middle of an answer keeps libcurl's
  // wording.
  if (progress.result == CURLE_OPERATION_TIMEDOUT && progress.code == 0 &&
      errors.find("too slow") != std::string_view::npos) {
    return "no answer received in time";
  }
  if (!errors.empty()) return std::string(errors);
  return curl_easy_strerror(progress.result);
}

// A thread that is ending gets exchanges that it does not keep.
ExchangePtr TakeExchange() {
  Idle* mine = Idle::Mine();
  return mine != nullptr ? mine->Take() : ExchangePtr(new Exchange());
}

void ExchangeDone::operator()(Exchange* exchange) const {
  std::unique_ptr<Exchange> ex(exchange);
  // Ended before it is stored, so that an idle exchange does not hold on to a client's pool.
  ex->End();
  if (Idle* mine = Idle::Mine()) mine->Give(std::move(ex));
}

TransferCount ThreadTransfers() {
  Idle* mine = Idle::Mine();
  return mine != nullptr ? mine->Count() : TransferCount{};
}

// ---------- the answer's body ----------

Body::Body(ExchangePtr exchange) : exchange_(std::move(exchange)) {}
Body::~Body() = default;

// Afterwards Fill reports the end of the body and Remaining gives 0. The chunk last handed out
// stays valid, since the Body holds it.
void Body::Close() { exchange_.reset(); }

// An empty view means the end. Each view is valid only until the next Fill that brings bytes,
// which reuses the buffer.
Result<std::string_view> Body::Fill() {
  if (!exchange_) return std::string_view();
  Exchange& ex = *exchange_;
  ex.Drive([&] { return !ex.pending.empty(); });
  if (ex.progress.tooLarge) return Fail(*ex.Failure());
  // Bytes that arrived before a broken connection are handed out first; the next call finds
  // nothing pending and reports the failure.
  if (!ex.pending.empty()) {
    // The two strings change places, so the reader's old buffer takes the next bytes without a new
    // allocation.
    held_.swap(ex.pending);
    ex.pending.clear();
    ex.progress.handedOut += held_.size();
    return std::string_view(held_);
  }
  if (auto failure = ex.Failure()) return Fail(*failure);
  return std::string_view();
}

std::optional<size_t> Body::Remaining() const {
  if (!exchange_) return 0;
  const Exchange::Progress& p = exchange_->progress;
  // With 500 bytes announced and 200 handed out, 300 remain. An announced length above the bound
  // is cut to the bound.
  const size_t total = std::min(p.announced.value_or(p.maxBody), p.maxBody);
  return total - std::min(total, p.handedOut);
}

Result<std::string> Body::ReadAll() {
  std::string all;
  for (;;) {
    auto chunk = Fill();
    // What was collected so far is dropped, so a caller never takes a partial body for a whole
    // one.
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) return all;
    all.append(*chunk);
  }
}

}  // namespace quendril::httpclient

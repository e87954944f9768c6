#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/httpclient/transfer.hpp"

namespace quendril::httpclient {

// One request and its answer, run on a transfer that the thread keeps: the
// Exchange and its transfer are taken from the thread's idle ones and given
// back when the answer is done with.
struct Exchange {
  using Clock = std::chrono::steady_clock;

  // Body bytes held between the socket and the reader, at most (plus one
  // chunk of libcurl's).
  static constexpr size_t kKeptBuffer = size_t{64} << 10;

  // What one exchange has learnt so far. Made afresh by Begin, so that nothing
  // of an exchange carries over into the next.
  struct Progress {
    size_t maxBody = 0;
    Clock::time_point deadline;
    std::chrono::milliseconds deadlineLength{0};
    int code = 0;
    bool http2 = false;
    bool headersDone = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    size_t received = 0;  // body bytes received
    size_t handedOut = 0;
    std::optional<size_t> announced;  // Content-Length of the answer
    bool tooLarge = false;
    bool late = false;
    bool paused = false;
  };

  Exchange() = default;
  ~Exchange() { End(); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Gets ready for a request; `deadline` ends it, whatever hop it is at.
  void Begin(std::string_view method, const std::string& url, const HTTP& http, Clock::time_point deadline);
  // Lets go of the pool and of whatever the exchange holds.
  void End();

  // Moves the transfer on until `ready` holds or the transfer has ended; the
  // deadline ends it too.
  template <class Ready>
  void Drive(Ready ready);

  // Why the exchange failed, when it did: the bound and the deadline in the
  // exchange-error form, libcurl's own reasons as it words them.
  std::optional<Error> Failure() const;
  std::string Reason() const;

  Transfer transfer{&Exchange::OnHeader, &Exchange::OnData, this};
  Progress progress;
  // The exchange's texts. Emptied, not freed, from one exchange to the next,
  // so that a kept transfer has room for them already.
  std::string method, url;
  std::string status;    // of the last status line
  std::string location;  // of the answer to that status line
  std::string pending;   // body bytes received but not yet handed out

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnData(char* data, size_t size, size_t n, void* self);
  void Step();
};

template <class Ready>
void Exchange::Drive(Ready ready) {
  Progress& p = progress;
  while (!p.done && !ready()) {
    if (p.paused) {
      // Hands over the chunk held back at the pause, and reads on.
      p.paused = false;
      curl_easy_pause(transfer.easy(), CURLPAUSE_CONT);
      if (ready()) break;
    }
    const auto left = p.deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      p.late = true;
      p.done = true;
      break;
    }
    Step();
    if (p.done || ready()) break;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
    curl_multi_poll(transfer.multi(), nullptr, 0, static_cast<int>(std::min<int64_t>(wait.count(), 1000)),
                    nullptr);
  }
}

// Takes a transfer from the calling thread's idle ones, or makes one.
ExchangePtr TakeExchange();

}  // namespace quendril::httpclient

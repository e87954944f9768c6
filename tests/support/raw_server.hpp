#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quendril::testing {

// A loopback TCP server that hands each request, as raw bytes, to a handler and
// writes back exactly the bytes the handler returns: for checking what goes on
// the wire and for answers no well-behaved server would give.
class RawServer {
 public:
  struct Reply {
    std::string bytes;  // written as they are
    bool hang = false;  // then keep the connection open without writing more
    bool close = true;  // close the connection after the reply
    // Abort the connection (RST) instead, once the peer has acknowledged the
    // bytes, so that they reach it before the reset: an answer cut off in the
    // middle.
    bool reset = false;
    // Then, when set, the rest of the answer as it is made: each piece that
    // `more` gives is written `every` after the last, until a piece is empty,
    // the peer has gone or the server stops. An endless or trickling answer.
    std::function<std::string()> more{};
    std::chrono::milliseconds every{0};
  };
  using Handler = std::function<Reply(const std::string& request)>;

  explicit RawServer(Handler handler);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Requests();  // every request received, in order
  // Connections accepted and not yet closed by either side.
  int OpenConnections() const { return open_; }

 private:
  void Serve();
  void Handle(int fd);
  // False once the peer has gone or the server stops.
  bool Stream(int fd, const Reply& reply);
  // Returns once the peer has acknowledged every byte written to fd, the
  // server stops or the timeout has passed.
  void waitUntilAcknowledged(int fd, std::chrono::milliseconds timeout);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> hung_;
  std::vector<int> streaming_;  // shut down by the destructor, so that no write blocks it
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace quendril::testing

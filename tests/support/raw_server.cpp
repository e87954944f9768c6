/*
 * Plays a scripted server on a loopback port that answers HTTP requests with the raw bytes a
 * handler supplies, and can then stream, reset the connection or leave it hanging. One thread
 * accepts, and each connection gets its own worker, which reads a request, records it, asks the
 * handler for a Reply and carries that out. The recorded requests and the two descriptor lists are
 * shared between threads under mu_, while stop_ tells the loops to end.
 */
#include "tests/support/raw_server.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace quendril::testing {

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listenFd_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Serve(); });
}

RawServer::~RawServer() {
  stop_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  // Once the acceptor has ended, workers_ can no longer grow while it is walked below.
  acceptor_.join();
  ::close(listenFd_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : hung_) ::shutdown(fd, SHUT_RDWR);
    // Wakes a worker blocked in send, so that its join can return.
    for (int fd : streaming_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
  for (int fd : hung_) ::close(fd);
}

std::vector<std::string> RawServer::Requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void RawServer::Serve() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 100 ms limit brings the loop back to check stop_ even when nobody connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++open_;
    workers_.emplace_back([this, fd] { Handle(fd); });
  }
}

void RawServer::Handle(int fd) {
  auto finish = [&] {
    ::close(fd);
    --open_;
  };
  std::string buf;
  char chunk[65536];
  while (!stop_) {
    // Read one request: headers, then a body of Content-Length bytes.
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) {
        finish();
        return;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    size_t length = 0;
    std::string head = buf.substr(0, end);
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (size_t cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
      // 17 is the length of the matched text, line break and colon included; without the header
      // the length stays 0.
      length = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
    }
    while (buf.size() < end + 4 + length) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
    }
    // With end at 40 and a length of 5 the request is 49 bytes; later bytes stay in buf for the
    // next round. A body cut short is passed on as it is.
    std::string request = buf.substr(0, std::min(buf.size(), end + 4 + length));
    buf.erase(0, request.size());
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
    }
    // Runs outside the lock and on this connection's thread, so handler calls for different
    // connections can overlap.
    Reply reply = handler_(request);
    size_t off = 0;
    while (off < reply.bytes.size()) {
      ssize_t n = ::send(fd, reply.bytes.data() + off, reply.bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    if (reply.more && !Stream(fd, reply)) {
      finish();
      return;
    }
    if (reply.reset) {
      // A reset discards bytes still queued, so the reply must reach the peer first. The zero
      // linger time then makes close send RST instead of FIN.
      waitUntilAcknowledged(fd, std::chrono::seconds(10));
      linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      finish();
      return;
    }
    if (reply.hang) {
      std::lock_guard<std::mutex> lock(mu_);
      // The descriptor now belongs to hung_: it stays open after this worker ends, until the
      // destructor closes it.
      hung_.push_back(fd);
      --open_;
      return;
    }
    if (reply.close) {
      finish();
      return;
    }
  }
  finish();
}

void RawServer::waitUntilAcknowledged(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int unacknowledged = 0;  // bytes written that the peer has not acknowledged yet
  while (!stop_ && ::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Sends pieces until more() gives an empty one, which returns true so that the reply's reset, hang
// or close still applies. False means a failed send or a stop.
bool RawServer::Stream(int fd, const Reply& reply) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    streaming_.push_back(fd);
  }
  bool alive = true;
  while (alive && !stop_) {
    if (reply.every.count() > 0) std::this_thread::sleep_for(reply.every);
    const std::string piece = reply.more();
    if (piece.empty()) break;
    for (size_t off = 0; alive && off < piece.size();) {
      ssize_t n = ::send(fd, piece.data() + off, piece.size() - off, MSG_NOSIGNAL);
      alive = n > 0;
      if (alive) off += static_cast<size_t>(n);
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Removed before the caller closes it, so the destructor cannot shut down a reused descriptor
  // number.
  std::erase(streaming_, fd);
  return alive && !stop_;
}

}  // namespace quendril::testing

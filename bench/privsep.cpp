// What one request across the channel between the two parts costs: a
// request the size of an installation's (a certificate, its chain and the
// full chain as PEM, some 8 KiB) and a small one (an ID and a name), each
// served by a host part in a process of its own that does no work with it,
// beside the floor measured in the same run: the same bytes there and back on
// a bare socket pair, with no framing, decoding or checking.
//
//   quendril_bench_privsep [--calls N] [--runs R]     (defaults: 20000, 5)

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/privsep/channel.hpp"

namespace {

using namespace quendril;
using namespace quendril::privsep;
using Clock = std::chrono::steady_clock;

constexpr FieldRule kIn[] = {
    {"certificate", Shape::Id, 0}, {"name", Shape::Name, 200}, {"cert", Shape::Pem, 1 << 20}};
constexpr FieldRule kOut[] = {{"reason", Shape::Line, 64}};
constexpr Op kTypical{1, "typical", Kind::Request, kIn, kOut};

std::string pemOf(size_t bytes) {
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  while (out.size() < bytes) out += std::string(64, 'A') + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

void sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) std::_Exit(1);
    p += w;
    n -= static_cast<size_t>(w);
  }
}
void recvAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) std::_Exit(0);
    p += r;
    n -= static_cast<size_t>(r);
  }
}

// Microseconds per round trip of `calls` requests through the channel.
double channelRun(const std::string& pem, int calls) {
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pair[0]);
    Channel host{Fd(pair[1])};
    const Served served[] = {
        {&kTypical, [](const Message&, Asker&) { return Outcome::Ok({Field::Text("ok")}); }}};
    (void)Serve(host, served);
    std::_Exit(0);
  }
  ::close(pair[1]);
  double us;
  {
    Client client(Channel(Fd(pair[0])), {}, [](const Error& e) {
      std::fprintf(stderr, "%s\n", e.Message().c_str());
      std::exit(1);
    });
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
      auto r = client.Call(kTypical, {Field::Int(5), Field::Text("www.example.test"), Field::Text(pem)});
      if (!r || r->status != Status::Ok) std::exit(1);
    }
    us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
  }
  ::waitpid(child, nullptr, 0);
  return us;
}

// The same bytes there and back on a bare socket pair.
double floorRun(size_t requestBytes, size_t answerBytes, int calls) {
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pair[0]);
    std::vector<char> in(requestBytes), out(answerBytes, 'x');
    for (;;) {
      recvAll(pair[1], in.data(), in.size());
      sendAll(pair[1], out.data(), out.size());
    }
  }
  ::close(pair[1]);
  std::vector<char> out(requestBytes, 'y'), in(answerBytes);
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    sendAll(pair[0], out.data(), out.size());
    recvAll(pair[0], in.data(), in.size());
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
  ::close(pair[0]);
  ::waitpid(child, nullptr, 0);
  return us;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 20000, runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  for (size_t size : {size_t{0}, size_t{8192}}) {
    const std::string pem = size == 0 ? "" : pemOf(size);
    const size_t request = Framed(Message{Kind::Request,
                                          1,
                                          Status::Ok,
                                          {Field::Int(5), Field::Text("www.example.test"), Field::Text(pem)}})
                               .size();
    const size_t answer = Framed(Message{Kind::Answer, 1, Status::Ok, {Field::Text("ok")}}).size();
    std::vector<double> channel, bare;
    for (int r = 0; r < runs; ++r) {
      channel.push_back(channelRun(pem, calls));
      bare.push_back(floorRun(request, answer, calls));
    }
    std::printf("request of %zu bytes: channel %.1f us per round trip, bare socket pair %.1f us (%.2fx)\n",
                request, median(channel), median(bare), median(channel) / median(bare));
  }
}

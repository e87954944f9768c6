#include "app/installers/verify/upgrade.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "app/utils/print/print.hpp"

namespace quendril::installers::verify {
namespace {

// A line longer than any that these protocols send in agreeing to an upgrade
// is no agreement; a reply of many lines (SMTP's EHLO) is read whole up to the
// second bound. What a refusal said is shown up to the third.
constexpr size_t kLineBytes = 4096;
constexpr size_t kReplyBytes = 16384;
constexpr size_t kShownBytes = 200;

enum class Act {
  Send,    // the text, "{self}" standing for the local address as an SMTP address literal
  Line,    // one line that must begin with the text
  Reply,   // an SMTP reply, its lines read whole, whose code must be the text
  Tagged,  // untagged IMAP lines ("* …") passed over, then a line that must begin with the text
  Byte,    // one byte that must be the text
};

struct Step {
  Act act;
  std::string_view text;
  std::string_view label = {};  // what the answer answers, in a failure's words
};

struct Protocol {
  std::string_view scheme;
  std::string_view port;  // "" when it must be written
  std::vector<Step> steps;
};

// PostgreSQL's SSLRequest: the length 8, then the code 80877103, both
// big-endian 32-bit integers.
constexpr char kSSLRequest[] = {0, 0, 0, 8, 0x04, static_cast<char>(0xd2), 0x16, 0x2f};

const Protocol kProtocols[] = {
    {"tls", "", {}},
    {"smtp",
     "25",
     {{Act::Reply, "220", "greeting"},
      {Act::Send, "EHLO {self}\r\n"},
      {Act::Reply, "250", "EHLO"},
      {Act::Send, "STARTTLS\r\n"},
      {Act::Reply, "220", "STARTTLS"}}},
    {"imap",
     "143",
     {{Act::Line, "* OK", "greeting"}, {Act::Send, "a1 STARTTLS\r\n"}, {Act::Tagged, "a1 OK", "STARTTLS"}}},
    {"pop3", "110", {{Act::Line, "+OK", "greeting"}, {Act::Send, "STLS\r\n"}, {Act::Line, "+OK", "STLS"}}},
    {"postgres",
     "5432",
     {{Act::Send, std::string_view(kSSLRequest, sizeof kSSLRequest)}, {Act::Byte, "S", "SSLRequest"}}},
};

const Protocol* find(std::string_view scheme) {
  for (const Protocol& p : kProtocols) {
    if (p.scheme == scheme) return &p;
  }
  return nullptr;
}

std::string shown(std::string_view text) {
  if (text.size() <= kShownBytes) return "\"" + Escaped(text) + "\"";
  return "\"" + Escaped(text.substr(0, kShownBytes)) + "\"…";
}

// The local end of `fd` as an SMTP address literal ("[127.0.0.1]",
// "[IPv6:::1]"): a name for EHLO that no server can find malformed.
std::string selfLiteral(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  char text[INET6_ADDRSTRLEN] = {};
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    if (a.ss_family == AF_INET &&
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr, text, sizeof text)) {
      return "[" + std::string(text) + "]";
    }
    if (a.ss_family == AF_INET6 &&
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr, text, sizeof text)) {
      return "[IPv6:" + std::string(text) + "]";
    }
  }
  return "localhost";
}

// Reads what the service says, never more than it asks for: the bytes after
// an agreement belong to the handshake.
class Reader {
 public:
  Reader(int fd, Clock::time_point until) : fd_(fd), until_(until) {}

  // One line without its line break (CRLF or LF).
  Result<std::string> Line(std::string_view label) {
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos && end < kLineBytes) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buffer_.size() >= kLineBytes) {
        return Fail(Errorf("{}: a line longer than {} bytes: {}", label, kLineBytes, shown(buffer_)));
      }
      if (auto r = fill(label); !r) return Fail(r.error());
    }
  }

  Result<char> Byte(std::string_view label) {
    if (buffer_.empty()) {
      if (auto r = fill(label); !r) return Fail(r.error());
    }
    const char c = buffer_.front();
    buffer_.erase(0, 1);
    return c;
  }

  // Bytes that arrived after the last answer, which no service sends before
  // the client's first handshake message.
  bool Leftover() const { return !buffer_.empty(); }

 private:
  Result<void> fill(std::string_view label) {
    char chunk[1024];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer_.append(chunk, static_cast<size_t>(n));
        return {};
      }
      if (n == 0) {
        if (buffer_.empty()) return Fail(Errorf("{}: the connection closed", label));
        return Fail(Errorf("{}: the connection closed after {}", label, shown(buffer_)));
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Errorf("{}: {}", label, std::strerror(errno)));
      if (!Ready(fd_, POLLIN, until_)) return Fail(Errorf("{}: no answer in time", label));
    }
  }

  int fd_;
  Clock::time_point until_;
  std::string buffer_;
};

Result<void> send(int fd, std::string_view bytes, Clock::time_point until) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return Fail(Errorf("send: {}", std::strerror(errno)));
    if (!Ready(fd, POLLOUT, until)) return Fail(Error("send: timed out"));
  }
  return {};
}

// An SMTP reply: lines "CODE-text" then "CODE text" (or "CODE" alone), all of
// one code. Its lines joined by line breaks, and whether it is one with `code`.
Result<std::pair<std::string, bool>> smtpReply(Reader& in, std::string_view code, std::string_view label) {
  std::string whole;
  for (;;) {
    auto line = in.Line(label);
    if (!line) return Fail(line.error());
    whole += (whole.empty() ? "" : "\n") + *line;
    const bool coded = line->size() >= 3 && std::all_of(line->begin(), line->begin() + 3,
                                                        [](char c) { return c >= '0' && c <= '9'; });
    if (!coded || line->substr(0, 3) != whole.substr(0, 3)) return std::pair{whole, false};
    if (line->size() > 3 && (*line)[3] == '-') {
      if (whole.size() > kReplyBytes) {
        return Fail(Errorf("{}: a reply longer than {} bytes: {}", label, kReplyBytes, shown(whole)));
      }
      continue;
    }
    if (line->size() > 3 && (*line)[3] != ' ') return std::pair{whole, false};
    return std::pair{whole, line->substr(0, 3) == code};
  }
}

// What the service answered to one step, and whether it agreed.
Result<std::pair<std::string, bool>> answer(Reader& in, const Step& step) {
  switch (step.act) {
    case Act::Reply:
      return smtpReply(in, step.text, step.label);
    case Act::Line: {
      auto line = in.Line(step.label);
      if (!line) return Fail(line.error());
      return std::pair{*line, line->starts_with(step.text)};
    }
    case Act::Tagged: {
      size_t passed = 0;
      for (;;) {
        auto line = in.Line(step.label);
        if (!line) return Fail(line.error());
        if (!line->starts_with("* ")) return std::pair{*line, line->starts_with(step.text)};
        if ((passed += line->size()) > kReplyBytes) {
          return Fail(Errorf("{}: more than {} bytes of untagged lines", step.label, kReplyBytes));
        }
      }
    }
    case Act::Byte: {
      auto c = in.Byte(step.label);
      if (!c) return Fail(c.error());
      return std::pair{std::string(1, *c), std::string_view(&*c, 1) == step.text};
    }
    case Act::Send:
      break;
  }
  return std::pair{std::string(), false};
}

}  // namespace

std::string KnownSchemes() {
  std::string text;
  const size_t n = std::size(kProtocols);
  for (size_t i = 0; i < n; ++i) {
    text += std::string(i == 0 ? "" : i + 1 == n ? " or " : ", ") + std::string(kProtocols[i].scheme);
  }
  return text;
}

std::optional<std::string_view> DefaultPortOf(std::string_view scheme) {
  const Protocol* p = find(scheme);
  if (p == nullptr) return std::nullopt;
  return p->port;
}

Result<void> Upgrade(int fd, std::string_view scheme, Clock::time_point until) {
  if (scheme.empty()) return {};
  const Protocol* protocol = find(scheme);
  if (protocol == nullptr) return Fail(Errorf("unknown scheme \"{}\"", Escaped(scheme)));
  Reader in(fd, until);
  std::string_view last;
  for (const Step& step : protocol->steps) {
    if (step.act == Act::Send) {
      std::string bytes(step.text);
      if (const size_t at = bytes.find("{self}"); at != std::string::npos)
        bytes.replace(at, 6, selfLiteral(fd));
      if (auto r = send(fd, bytes, until); !r) return Fail(r.error());
      continue;
    }
    auto said = answer(in, step);
    if (!said) return Fail(said.error());
    if (!said->second) return Fail(Errorf("{}: the server answered {}", step.label, shown(said->first)));
    last = step.label;
  }
  // A server (or a man in the middle) that sends ahead would have its bytes
  // taken for the start of the handshake.
  if (in.Leftover()) return Fail(Errorf("{}: more followed the answer before the handshake", last));
  return {};
}

bool Ready(int fd, short events, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace quendril::installers::verify

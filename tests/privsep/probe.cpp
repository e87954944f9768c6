// The agent's split as the tests drive it: the same Split and the same host
// part's table as the service, then, in the network part, one thing the test
// names, its findings printed as "key=value" lines.
//
//   probe USER STATE_DIR BASE_DIR MODE [ARGS...]
//
// MODE:
//   confinement ROOT_FILE ROOT_DIR   what the network part is and may do
//   csr ID NAME                      asks for a key and CSR
//   raw                              sends standard input's bytes as they are
//                                    and prints each answer, then "closed"
//   ask REPLY [after-input]          asks for the probe's own operation, whose
//                                    work puts a question to the network part;
//                                    REPLY says how it is answered; with
//                                    after-input, once a byte has come in
//   https URL                        one request through the agent's client
//   exec                             tries to start a program
//   wait                             waits for standard input to end
// Before the mode, the network part prints "ready host=PID network=PID".

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "app/bootstrap/bootstrap.hpp"
#include "app/config/settings.hpp"
#include "app/httpclient/client.hpp"
#include "app/paths/paths.hpp"
#include "app/privsep/ops.hpp"
#include "app/privsep/split.hpp"
#include "app/utils/self/self.hpp"

namespace {

using namespace quendril;
using namespace quendril::privsep;

// The probe's own operation: its work asks the network part a question and
// answers with the reply's text, or with why the reply was not taken.
constexpr FieldRule kEchoIn[] = {{"text", Shape::Line, 64}};
constexpr FieldRule kEchoOut[] = {{"text", Shape::Line, 64}};
constexpr Op kAskBack{200, "ask back", Kind::Request, kEchoIn, kEchoOut};
constexpr Op kEcho{201, "echo", Kind::Question, kEchoIn, kEchoOut};

Outcome askBack(const Message& m, Asker& ask) {
  auto reply = ask.Ask(kEcho, {m.fields[0]});
  if (!reply) return Outcome::Failed("the question failed: " + reply.error().Message());
  return Outcome::Ok({Field::Text("host part heard: " + (*reply)[0].text)});
}

int serveHost(Channel channel, const std::string& base, const config::Subject& subject) {
  paths::Init(base);
  std::vector<Served> served = ops::HostServed(subject);
  served.push_back({&kAskBack, askBack});
  Error why = Serve(channel, served);
  return why.Message() == "closed" ? 0 : 3;
}

std::string outcomeOf(int rc) { return rc == 0 ? "ok" : strerrorname_np(errno); }

std::string statusLines() {
  std::ifstream in("/proc/self/status");
  std::string line, out;
  for (const char* key : {"Uid:", "Gid:", "Groups:", "CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:",
                          "NoNewPrivs:", "Seccomp:"}) {
    in.clear();
    in.seekg(0);
    while (std::getline(in, line)) {
      if (line.starts_with(key)) out += line + "\n";
    }
  }
  return out;
}

int tryCreate(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  return fd >= 0 ? 0 : -1;
}

void confinement(const std::string& rootFile, const std::string& rootDir, const std::string& stateDir,
                 const NetworkPart& part) {
  std::cout << statusLines();
  std::cout << "landlock=" << part.confined.landlockAbi << "\n";
  std::cout << "setuid0=" << outcomeOf(::setuid(0)) << "\n";
  std::cout << "readRootFile=" << outcomeOf(::open(rootFile.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 0 : -1)
            << "\n";
  std::cout << "writeRootDir=" << outcomeOf(tryCreate(rootDir + "/by-network-part")) << "\n";
  std::cout << "writeTmp=" << outcomeOf(tryCreate("/tmp/quendril-probe-" + std::to_string(::getpid())))
            << "\n";
  std::cout << "writeState=" << outcomeOf(tryCreate(stateDir + "/by-network-part")) << "\n";
  std::cout << "socketAlg=" << outcomeOf(::socket(AF_ALG, SOCK_SEQPACKET | SOCK_CLOEXEC, 0) >= 0 ? 0 : -1)
            << "\n";
  std::cout << "fork=" << outcomeOf(::fork() >= 0 ? 0 : -1) << "\n";
  std::cout << "unshareUser=" << outcomeOf(::unshare(CLONE_NEWUSER)) << "\n";
  std::cout << "killHost=" << outcomeOf(::kill(part.host, SIGKILL)) << "\n";
  std::cout << std::flush;
}

void printOutcome(const Result<Outcome>& o) {
  if (!o) {
    std::cout << "error=" << o.error().Message() << "\n";
    return;
  }
  std::cout << "status=" << static_cast<int>(o->status) << "\n";
  if (o->status != Status::Ok) std::cout << "reason=" << o->reason << "\n";
  for (const Field& f : o->fields) std::cout << "field=" << f.text.substr(0, f.text.find('\n')) << "\n";
}

// Sends the bytes as they are, then prints each answer until the host part
// closes the channel or nothing more is due.
void raw(const std::string& bytes, Channel& channel) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::send(channel.Get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The test's input ends with a frame that only an open channel answers;
  // its answer means that everything before it was read.
  for (;;) {
    auto body = channel.ReceiveBody();
    if (!body) {
      std::cout << "closed: " << body.error().Message() << "\n" << std::flush;
      return;
    }
    auto m = Decode(*body);
    if (!m) {
      std::cout << "undecodable answer\n" << std::flush;
      return;
    }
    std::cout << "answer op=" << int(m->op) << " status=" << int(m->status);
    if (!m->fields.empty()) std::cout << " text=" << m->fields[0].text.substr(0, 200);
    std::cout << "\n" << std::flush;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 5) {
    std::cerr << "usage: probe USER STATE_DIR BASE_DIR MODE [ARGS...]\n";
    return 2;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string& mode = args[3];
  std::string input;
  if (mode == "raw") input.assign(std::istreambuf_iterator<char>(std::cin), {});

  // The settings as the agent's start-up reads them, from the environment.
  const config::Settings settings = config::Read(config::ProcessEnvironment());
  bootstrap::ApplySurroundings(settings.surroundings);
  auto part = Split(Options{
      .user = args[0],
      .stateDir = args[1],
      .host = [base = args[2],
               &settings](Channel channel) { return serveHost(std::move(channel), base, settings.subject); },
  });
  if (!part) {
    std::cout << "split failed: " << part.error().Message() << "\n";
    return 1;
  }
  std::cout << "ready host=" << part->host << " network=" << ::getpid() << "\n" << std::flush;
  // Raw bytes are sent to see every answer, even those after which the host
  // part ends: the main process stays to read them.
  if (mode != "raw") WatchHost(part->host, std::move(part->hostHandle));

  if (mode == "raw") {
    raw(input, part->channel);
    ExitNow(0);
  }
  const Answering answering[] = {{&kEcho, [&](const Message& q) -> Outcome {
                                    const std::string& how = args[4];
                                    if (how == "echo") return Outcome::Ok({q.fields[0]});
                                    if (how == "long")
                                      return Outcome::Ok({Field::Text(std::string(65, 'x'))});
                                    if (how == "nul")
                                      return Outcome::Ok({Field::Text(std::string("a\0b", 3))});
                                    if (how == "int") return Outcome::Ok({Field::Int(7)});
                                    return Outcome::Failed("asked to fail");
                                  }}};
  Client client(std::move(part->channel), answering, [](const Error& e) { End(e.Message()); });

  if (mode == "confinement" && args.size() >= 6) {
    confinement(args[4], args[5], args[1], *part);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
  } else if (mode == "csr" && args.size() >= 6) {
    printOutcome(client.Call(ops::kMakeCSR, {Field::Int(std::stoll(args[4])), Field::Text(args[5])}));
  } else if (mode == "ask" && args.size() >= 5) {
    if (args.size() >= 6 && args[5] == "after-input") {
      char c;
      if (::read(0, &c, 1) < 0) return 2;
    }
    printOutcome(client.Call(kAskBack, {Field::Text("hello")}));
  } else if (mode == "https" && args.size() >= 5) {
    // The agent's client, made from the settings' server part (its roots).
    config::Server server = settings.server;
    server.token = "probe-token";
    auto c = httpclient::New(server);
    auto answer = c.Request("GET", args[4]);
    if (answer) {
      std::cout << "https=" << answer->StatusCode << "\n";
    } else {
      std::cout << "https error=" << answer.error().Message() << "\n";
    }
  } else if (mode == "exec") {
    std::cout << "exec next\n" << std::flush;
    char* const none[] = {const_cast<char*>("/bin/true"), nullptr};
    ::execv("/bin/true", none);
    std::cout << "exec returned: " << strerrorname_np(errno) << "\n";
  } else if (mode == "wait") {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
  } else {
    std::cout << "unknown mode " << mode << "\n";
    return 2;
  }
  std::cout << std::flush;
  ExitNow(0);
}

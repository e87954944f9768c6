#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/daemon/daemon.hpp"

namespace {

[[noreturn]] void Die(const quendril::Error& e) {
  std::string line = e.Message() + "\n";
  (void)::write(2, line.data(), line.size());
  std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that closes a connection or a reader that closes our output must
  // show up as a write error, not end the agent.
  std::signal(SIGPIPE, SIG_IGN);

  if (argc > 1) return quendril::daemon::RunCommand({argv + 1, argv + argc});

  quendril::daemon::Program program;
  auto svc = quendril::service::New(program, quendril::daemon::Settings());
  if (!svc) Die(svc.error());
  if (auto r = (*svc)->Run(); !r) Die(r.error());
  // The agent's threads are still running: end the process without running
  // static destructors under their feet.
  std::fflush(stdout);
  std::_Exit(0);
}

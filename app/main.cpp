#include <csignal>
#include <string>

#include "app/bootstrap/bootstrap.hpp"
#include "app/config/settings.hpp"
#include "app/daemon/daemon.hpp"
#include "app/utils/self/self.hpp"

namespace {

[[noreturn]] void Die(const quendril::Error& e) { quendril::ExitNow(2, e.Message() + "\n"); }

}  // namespace

int main(int argc, char** argv) {
  // A peer that closes a connection or a reader that closes our output must
  // show up as a write error, not end the agent.
  std::signal(SIGPIPE, SIG_IGN);
  // Before the first line: whether it goes to the journal, and where the
  // programs that any command starts are found.
  quendril::bootstrap::ApplySurroundings(
      quendril::config::Read(quendril::config::ProcessEnvironment()).surroundings);

  if (argc > 1) return quendril::daemon::RunCommand({argv + 1, argv + argc});

  quendril::daemon::Program program;
  auto svc = quendril::service::New(program, quendril::daemon::Settings());
  if (!svc) Die(svc.error());
  if (auto r = (*svc)->Run(); !r) Die(r.error());
  // The agent's threads are still running: end the process without running
  // static destructors under their feet.
  quendril::ExitNow(0);
}

#include "app/privsep/split.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/utils/print/print.hpp"
#include "app/utils/self/self.hpp"

namespace quendril::privsep {
namespace {

// The number of threads of this process, as the kernel lists them.
int threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task"); d != nullptr) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

std::string howItEnded(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return fmt::format("killed by signal {} ({})", WTERMSIG(status), ::strsignal(WTERMSIG(status)));
  return "ended";
}

void ignoreSignal(int) {}

void reap(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<NetworkPart> Split(const Options& options) {
  if (::geteuid() != 0) return Fail(Error("the split needs root"));
  // A thread made before would keep root, and the filter would not bind it.
  if (int n = threads(); n != 1) return Fail(Errorf("the split must come before any thread ({} running)", n));
  auto account = LookUp(options.user);
  if (!account) return Fail(account.error());

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return Fail(Error("make the channel: " + ErrnoText(errno), errno));
  Fd network(pair[0]);
  Fd host(pair[1]);

  const pid_t parent = ::getpid();
  // What stdio holds would be written twice, once by each part.
  std::fflush(nullptr);
  // Held back across the fork until the host part lets them pass: a stop
  // signal at that instant must not find it with the default action.
  sigset_t stops, before;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stops, &before);
  const pid_t child = ::fork();
  if (child == 0) {
    // Dies with the main process; one that died before this line was reached
    // has left this process to another parent already.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::getppid() != parent) std::_Exit(1);
    // A service manager's stop signal reaches every process of the service:
    // the host part outlives it until the main process, which decides how
    // the agent stops, has printed its stop line and ended. Caught rather
    // than ignored, the signals are back to their defaults in the programs
    // the host part starts.
    struct sigaction caught {};
    caught.sa_handler = ignoreSignal;
    caught.sa_flags = SA_RESTART;
    sigemptyset(&caught.sa_mask);
    ::sigaction(SIGTERM, &caught, nullptr);
    ::sigaction(SIGINT, &caught, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    network.Reset();
    const int status = options.host(Channel(std::move(host)));
    ExitNow(status);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (child < 0) return Fail(Error("fork the host part: " + ErrnoText(errno), errno));
  host.Reset();

  auto undo = [child](Error e) -> Result<NetworkPart> {
    ::kill(child, SIGKILL);
    reap(child);
    return Fail(std::move(e));
  };
  Fd handle(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  if (handle.Get() < 0) return undo(Error("watch the host part: " + ErrnoText(errno), errno));
  const int keep[] = {network.Get(), handle.Get()};
  auto confined = Confine(*account, options.stateDir, keep);
  if (!confined) return undo(Error::Prefixed("confine the network part: ", confined.error()));
  return NetworkPart{Channel(std::move(network)), child, std::move(handle), *confined};
}

void End(std::string_view why) { ExitNow(1, std::string(why) + "\n"); }

void WatchHost(pid_t host, Fd handle) {
  std::thread([host, handle = std::move(handle)] {
    pollfd p{handle.Get(), POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int status = 0;
    while (::waitpid(host, &status, 0) < 0 && errno == EINTR) {
    }
    End("The host part ended (" + howItEnded(status) + "); the agent stops");
  }).detach();
}

}  // namespace quendril::privsep

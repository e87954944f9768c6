#include "app/utils/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "app/utils/fd/fd.hpp"
#include "app/utils/file/file.hpp"

extern char** environ;

namespace quendril::process {
namespace {

using Clock = std::chrono::steady_clock;

// Once the program has ended (on its own or by the kill), whatever it started
// in the background may hold the pipe for as long as it lives: a reload that
// starts a server, or a grandchild that left the process group. This is how
// long we keep listening for late output before we stop reading anyway.
constexpr auto kDrainAfterExit = std::chrono::milliseconds(500);
// Used only where the kernel offers no process descriptor to wait on.
constexpr auto kExitPollTick = std::chrono::milliseconds(10);
// Keeps now + timeout clear of overflow for absurdly long limits.
constexpr auto kLongestTimeout = std::chrono::hours(24 * 365 * 100);

std::string signalText(int sig) {
  const char* descr = ::sigdescr_np(sig);
  if (descr == nullptr) return fmt::format("signal {}", sig);
  std::string text = descr;
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::optional<Error> statusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error(text);
  }
  return Errorf("unexpected wait status {}", status);
}

int millisUntil(Clock::time_point when) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Moves a descriptor above the standard three so that setting up 0, 1 and 2 in
// the child can never overwrite it (a service may start with them closed).
Result<int> aboveStdio(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) return Fail(Error(fmt::format("pipe: {}", ErrnoText(err)), err));
  return moved;
}

// A pseudo-terminal: the side the agent reads and the side the program
// writes, both above the standard three and closed on exec. Output is passed
// as written (no line ending turned into CR LF), and nothing is echoed.
struct Terminal {
  Fd reader, writer;
};
std::optional<Terminal> openTerminal() {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.Get() < 0 || ::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0) return std::nullopt;
  char name[128];
  if (::ptsname_r(master.Get(), name, sizeof name) != 0) return std::nullopt;
  Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.Get() < 0) return std::nullopt;
  termios mode{};
  if (::tcgetattr(slave.Get(), &mode) != 0) return std::nullopt;
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG);
  if (::tcsetattr(slave.Get(), TCSANOW, &mode) != 0) return std::nullopt;
  auto r = aboveStdio(master.Release());
  auto w = aboveStdio(slave.Release());
  if (!r || !w) {
    if (r) ::close(*r);
    if (w) ::close(*w);
    return std::nullopt;
  }
  return Terminal{Fd(*r), Fd(*w)};
}

std::optional<std::string>& searchPath() {
  static std::optional<std::string> path;
  return path;
}

// The agent's environment less its token. Children (openssl, the reload
// command's shell and whatever it starts, web server workers included) have no
// use for it, and anything they start or log would carry it on. Their PATH is
// the one the agent looked them up on, so that what they start in turn is
// found as they were. Read from environ at each start, which only start-up
// writes. `path` holds the PATH entry and must outlive the list.
// On a terminal, TERM says what it draws: nothing (no colours, no pager, no
// cursor movement), as the agent shows the text and nothing else.
std::vector<char*> childEnvironment(std::string& path, bool terminal) {
  constexpr std::string_view kToken = "API_TOKEN=";
  constexpr std::string_view kPath = "PATH=";
  constexpr std::string_view kTerm = "TERM=";
  static char dumb[] = "TERM=dumb";
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with(kToken) || entry.starts_with(kPath)) continue;
    if (terminal && entry.starts_with(kTerm)) continue;
    env.push_back(*e);
  }
  if (terminal) env.push_back(dumb);
  if (const std::optional<std::string>& searched = searchPath(); searched) {
    path = std::string(kPath) + *searched;
    env.push_back(path.data());
  }
  env.push_back(nullptr);
  return env;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Starts the program. `outFd` is the write end of the capture pipe (or the
// pseudo-terminal, `terminal`), or -1 to send both output streams to the null
// device.
Result<pid_t> spawn(const std::string& path, const std::string& name, const std::vector<std::string>& args,
                    int outFd, bool terminal, bool ownGroup) {
  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&s.actions, outFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&s.actions, 1, 2);
  // Whatever another thread opened without close-on-exec stays with us.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

  // The calling thread may block signals (a service waits for SIGTERM that
  // way) and the agent may ignore SIGPIPE; the program gets neither.
  sigset_t empty, pipeOnly;
  sigemptyset(&empty);
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  posix_spawnattr_setsigmask(&s.attr, &empty);
  posix_spawnattr_setsigdefault(&s.attr, &pipeOnly);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&s.attr, 0);
  }
  posix_spawnattr_setflags(&s.attr, flags);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::string pathEntry;
  std::vector<char*> env = childEnvironment(pathEntry, terminal);
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, argv.data(), env.data());
  if (err != 0) return Fail(PathError("fork/exec", path, err));
  return pid;
}

// Runs one started program to its end: drains the pipe, enforces the deadline
// and reaps the child.
class Supervisor {
 public:
  Supervisor(pid_t pid, int readFd, std::optional<Clock::time_point> deadline, const Options& options)
      : options_(options),
        pid_(pid),
        pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
        pipe_(readFd),
        deadline_(deadline) {}

  void Run(Outcome& out) {
    if (pipe_.Get() >= 0) drain(out.output);
    int status = waitExit();
    out.error = statusError(status);
    if (!out.error && readError_) out.error = readError_;
    out.overflowed = overflowed_;
    if (overflowed_ && options_.overflow == Options::Overflow::Fail) {
      // A part of what was to be parsed would mislead; the reason stands in
      // the output too, for steps that report the output on an error.
      if (!out.error) out.error = Errorf("output exceeds {} bytes", options_.limit);
      out.output = out.error->Message();
    }
  }

 private:
  void killGroup() {
    // The leader is not reaped yet, so the group id cannot belong to anyone else.
    ::kill(-pid_, SIGKILL);
    killed_ = true;
  }

  bool deadlinePassed() const { return deadline_ && Clock::now() >= *deadline_; }

  // Whether the program has ended, without reaping it.
  bool exited() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  void drain(std::string& buffer) {
    std::optional<Clock::time_point> stopReading;
    bool ended = false;
    char chunk[65536];
    while (true) {
      if (!killed_ && !ended && deadlinePassed()) {
        killGroup();
        stopReading = Clock::now() + kDrainAfterExit;
      }
      int wait = -1;
      if (stopReading) {
        wait = millisUntil(*stopReading);
        if (wait == 0) break;
      } else if (deadline_) {
        wait = millisUntil(*deadline_);
      }
      // The end of the program is watched beside the pipe until it comes.
      const bool watchExit = !ended && !stopReading;
      if (watchExit && pidfd_.Get() < 0) {
        wait = wait < 0 ? static_cast<int>(kExitPollTick.count())
                        : std::min(wait, static_cast<int>(kExitPollTick.count()));
      }
      pollfd p[2] = {{pipe_.Get(), POLLIN, 0}, {pidfd_.Get(), POLLIN, 0}};
      const nfds_t count = watchExit && pidfd_.Get() >= 0 ? 2 : 1;
      int n = ::poll(p, count, wait);
      if (n < 0 && errno != EINTR) {
        int err = errno;
        readError_ = Error(fmt::format("poll output pipe: {}", ErrnoText(err)), err);
        break;
      }
      if (watchExit && (count == 2 ? (n > 0 && (p[1].revents & POLLIN) != 0) : exited())) {
        ended = true;
        stopReading = Clock::now() + kDrainAfterExit;
      }
      if (n <= 0 || p[0].revents == 0) continue;
      ssize_t got = ::read(pipe_.Get(), chunk, sizeof chunk);
      if (got > 0) {
        keep(buffer, std::string_view(chunk, static_cast<size_t>(got)));
      } else if (got == 0 || errno == EIO) {
        // A pseudo-terminal says EIO once no one holds its other side: the end.
        break;
      } else if (errno != EINTR && errno != EAGAIN) {
        int err = errno;
        readError_ = Error(fmt::format("read output pipe: {}", ErrnoText(err)), err);
        break;
      }
    }
    pipe_.Reset();
    if (buffer.size() > options_.limit) buffer.erase(0, buffer.size() - options_.limit);
  }

  // Keeps memory bounded however much the program writes: up to twice the
  // limit is held, so that the tail is cut down only now and then.
  void keep(std::string& buffer, std::string_view data) {
    if (overflowed_ && options_.overflow == Options::Overflow::Fail) return;
    buffer.append(data);
    if (buffer.size() <= options_.limit) return;
    overflowed_ = true;
    if (options_.overflow == Options::Overflow::Fail) {
      buffer.clear();
      buffer.shrink_to_fit();
    } else if (buffer.size() > 2 * options_.limit) {
      buffer.erase(0, buffer.size() - options_.limit);
    }
  }

  // Waits until the child has ended (killing its group at the deadline) and reaps it.
  int waitExit() {
    // A program that ended before the deadline is not killed, even when the
    // deadline has passed by now: what it left running is not ours to end.
    if (deadline_ && !killed_) {
      while (!exited()) {
        if (deadlinePassed()) {
          killGroup();
          break;
        }
        int wait = millisUntil(*deadline_);
        if (pidfd_.Get() >= 0) {
          pollfd p{pidfd_.Get(), POLLIN, 0};
          ::poll(&p, 1, wait);
        } else {
          ::poll(nullptr, 0, std::min<int>(wait, static_cast<int>(kExitPollTick.count())));
        }
      }
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

  const Options& options_;
  bool overflowed_ = false;
  pid_t pid_;
  Fd pidfd_;  // -1 where the kernel offers no process descriptor
  Fd pipe_;
  std::optional<Clock::time_point> deadline_;
  bool killed_ = false;
  std::optional<Error> readError_;
};

}  // namespace

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

void SetSearchPath(std::optional<std::string> path) { searchPath() = std::move(path); }

const std::optional<std::string>& SearchPath() { return searchPath(); }

Result<std::string> LookPath(const std::string& name) {
  const std::optional<std::string>& path = searchPath();
  return LookPath(name, path ? std::string_view(*path) : std::string_view());
}

Result<std::string> LookPath(const std::string& name, std::string_view list) {
  if (name.find('/') != std::string::npos) return name;
  while (true) {
    size_t colon = list.find(':');
    std::string_view dir = list.substr(0, colon);
    if (!dir.empty() && PathUsable(name)) {
      std::string candidate = std::string(dir) + "/" + name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return Fail(Errorf("exec: \"{}\": executable file not found in $PATH", name));
}

Outcome Run(const std::string& name, const std::vector<std::string>& args, const Options& options) {
  Outcome out;
  std::optional<Clock::time_point> deadline;
  if (options.timeout) {
    deadline = Clock::now() + std::min<std::chrono::nanoseconds>(*options.timeout, kLongestTimeout);
  }

  auto path = LookPath(name);
  if (!path) {
    out.error = path.error();
    return out;
  }
  // The system would read such an argument only up to the NUL byte.
  bool cut = !PathUsable(*path) || !PathUsable(name) ||
             std::any_of(args.begin(), args.end(), [](const std::string& a) { return !PathUsable(a); });
  if (cut) {
    out.error = PathError("fork/exec", *path, EINVAL);
    return out;
  }
  if (deadline && Clock::now() >= *deadline) {
    // Nothing started, so nothing to kill: the limit was already spent.
    out.error = Error("deadline passed before the program started");
    out.timedOut = true;
    return out;
  }

  Fd readEnd, writeEnd;
  bool terminal = false;
  if (options.output == Options::Output::Terminal) {
    if (std::optional<Terminal> t = openTerminal(); t) {
      readEnd = std::move(t->reader);
      writeEnd = std::move(t->writer);
      terminal = true;
    }
  }
  if (options.output != Options::Output::Discard && !terminal) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      int err = errno;
      out.error = Error(fmt::format("pipe: {}", ErrnoText(err)), err);
      return out;
    }
    auto r = aboveStdio(fds[0]);
    auto w = aboveStdio(fds[1]);
    readEnd.Reset(r.value_or(-1));
    writeEnd.Reset(w.value_or(-1));
    if (!r || !w) {
      out.error = !r ? r.error() : w.error();
      return out;
    }
  }

  auto pid = spawn(*path, name, args, writeEnd.Get(), terminal, deadline.has_value());
  // Only the child may hold the write end now, or end of stream never comes.
  writeEnd.Reset();
  if (!pid) {
    out.error = pid.error();
    return out;
  }

  Supervisor supervisor(*pid, readEnd.Release(), deadline, options);
  supervisor.Run(out);
  out.timedOut = deadline && Clock::now() >= *deadline;
  return out;
}

}  // namespace quendril::process

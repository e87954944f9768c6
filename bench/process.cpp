/*
 * Prepares an executable, runs it as a child process and measures it from outside. A Process
 * spawns its program in the constructor, sends its output to files and keeps the exit status that
 * Wait collects; the destructor kills the group and reaps what Wait did not. The two /proc readers
 * need only a pid, and throw when the figure is not there.
 */
#include "bench/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quendril::bench {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, not an error, so callers that care must
// check the text.
std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::runtime_error SystemError(const std::string& what) {
  return std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Closes on every way out; close-on-exec, so that no child started meanwhile
// holds the copy open and makes it busy to execute.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void CopyExecutable(const fs::path& from, const fs::path& to) {
  {
    Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) throw SystemError("cannot read " + from.string());
    Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755)};
    if (out.fd < 0) throw SystemError("cannot write " + to.string());
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(in.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw SystemError("cannot read " + from.string());
      if (n == 0) break;
      if (::write(out.fd, buf, static_cast<size_t>(n)) != n) throw SystemError("cannot write " + to.string());
    }
    // The flush has to come first: POSIX_FADV_DONTNEED leaves dirty pages in the cache.
    if (::fdatasync(out.fd) != 0) throw SystemError("cannot flush " + to.string());
    ::posix_fadvise(out.fd, 0, 0, POSIX_FADV_DONTNEED);
  }
  // Read back, so that the first start does not wait for the disk either.
  Fd back{::open(to.c_str(), O_RDONLY | O_CLOEXEC)};
  char buf[1 << 16];
  while (back.fd >= 0 && ::read(back.fd, buf, sizeof buf) > 0) {
  }
}

Process::Process(const LaunchSpec& spec) : spec_(spec) {
  std::vector<char*> argv, envp;
  // The pointers lead into the strings of spec_, the object's own copy, which must stay unchanged
  // until the spawn returns.
  for (auto& s : spec_.argv) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : spec_.env) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, spec_.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, spec_.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order added. The output files are opened before the change of
  // directory, so relative paths mean the same here as in Stdout and Stderr; a relative argv[0]
  // with a slash is resolved after it, from cwd.
  posix_spawn_file_actions_addchdir_np(&actions, spec_.cwd.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child the leader of a new group whose id is its pid, which is what lets the
  // destructor signal -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, so these are reset; otherwise the child could
  // inherit a deaf ear to SIGTERM.
  for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  started_ = std::chrono::steady_clock::now();
  int rc = ::posix_spawnp(&pid_, spec_.argv[0].c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number instead of setting errno, so SystemError would not fit
  // here.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error(fmt::format("cannot start {}: {}", spec_.argv[0], std::strerror(rc)));
  }
}

Process::~Process() {
  if (pid_ <= 0) return;
  // The group too: a wrapper's program, or a command the agent left running.
  ::kill(-pid_, SIGKILL);
  if (!status_) ::waitpid(pid_, nullptr, 0);
}

std::string Process::Stdout() const { return ReadAll(spec_.stdoutFile); }

std::string Process::Stderr() const { return ReadAll(spec_.stderrFile); }

// Polls every 5 ms. The child is asked before the clock, so a timeout of 0 still makes one check,
// as Ended needs. A child can be reaped only once, so the status is kept and later calls return it
// at once.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives -9.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    } else if (std::chrono::steady_clock::now() >= deadline) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return status_;
}

long ProcKb(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/{}", pid, file));
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow the key directly, so "Rss" does not match "RssAnon:". For "RssAnon:
    // 5120 kB" the number starts after 8 characters; stol skips the blanks and stops before "kB".
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  throw std::runtime_error(fmt::format("no {} in /proc/{}/{}", key, pid, file));
}

long CpuTicks(pid_t pid) {
  std::string stat = ReadAll(fmt::format("/proc/{}/stat", pid));
  // The name in brackets may hold blanks; the fields after it are plain. From
  // the state (field 3) on, utime and stime are the 12th and 13th.
  size_t close = stat.rfind(')');
  // A process already reaped has no stat file, so the text is empty and this throws.
  if (close == std::string::npos) throw std::runtime_error(fmt::format("cannot read /proc/{}/stat", pid));
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  long utime = 0, stime = 0;
  // Index 0 is field 3, so 11 and 12 are fields 14 and 15. A line that ends early leaves the
  // stream failed, which the check after the loop catches.
  for (int i = 0; i < 13 && fields >> field; ++i) {
    if (i == 11) utime = std::stol(field);
    if (i == 12) stime = std::stol(field);
  }
  if (!fields) throw std::runtime_error(fmt::format("cannot read /proc/{}/stat", pid));
  return utime + stime;
}

}  // namespace quendril::bench

#include "app/service/base.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "app/paths/paths.hpp"
#include "app/utils/print/print.hpp"

namespace quendril::service {

basicService::basicService(Interface& program, Config config, System system)
    : program_(program), config_(std::move(config)), system_(std::move(system)) {}

Result<void> basicService::Run() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // A reload, never an end: by default SIGHUP would kill the agent.
  sigaddset(&signals, SIGHUP);
  // Blocked before Start: every thread that Start creates inherits the mask, so
  // the signal is taken by the wait below and never ends the process instead.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A shell starts background jobs with SIGINT ignored, and an ignored signal
  // may be dropped on arrival even while blocked; blocked, the default action
  // never runs, so it is safe to restore.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) ::signal(sig, SIG_DFL);
  }

  if (auto started = program_.Start(*this); !started) return started;

  for (;;) {
    int received = 0;
    if (int err = ::sigwait(&signals, &received); err != 0) {
      return Fail(Error("sigwait: " + ErrnoText(err), err));
    }
    if (received != SIGHUP) break;
    program_.Reload(*this);
  }
  return program_.Stop(*this);
}

std::string basicService::hostPath(std::string_view path) const { return paths::Join({system_.root, path}); }

Result<void> basicService::writeDefinition(const std::string& path, const std::string& content,
                                           unsigned mode) const {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return Fail(Errorf("Init already exists: {}", path));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return Fail(Errorf("Init already exists: {}", path));
    return Fail(PathError("open", path, errno));
  }
  int err = 0;
  // The umask must not narrow the mode that the init system expects.
  if (::fchmod(fd, mode) != 0) err = errno;
  for (size_t done = 0; err == 0 && done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    // A half-written definition would block the next install as "already exists".
    ::unlink(path.c_str());
    return Fail(PathError("write", path, err));
  }
  return {};
}

Result<void> basicService::removeDefinition(const std::string& path) const {
  if (::unlink(path.c_str()) != 0) return Fail(PathError("remove", path, errno));
  return {};
}

Result<void> basicService::checkExecutable() const {
  for (char c : system_.executable) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return Fail(Errorf("Invalid executable path: a line break or control character: {}",
                         Escaped(system_.executable)));
    }
  }
  return {};
}

Result<void> basicService::run(const std::string& name, const std::vector<std::string>& args) const {
  auto done = system_.run(name, args);
  if (!done.error) return {};
  // "exit status 1" alone does not say why; the tool's own words do.
  if (system_.tell && !done.output.empty()) {
    if (done.output.back() != '\n') done.output += '\n';
    system_.tell(done.output);
  }
  return Fail(std::move(*done.error));
}

Result<void> basicService::abandonInstall(const std::string& path, Result<void> failure) const {
  ::unlink(path.c_str());
  return failure;
}

std::string ShellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string PrivateLogs(const std::string& outLog, const std::string& errLog, const std::string& indent) {
  // The agent's output names hosts, paths and errors: for the owner's eyes only.
  // Created first under a tight umask, so that no other user can open them
  // before the mode is right; the agent itself keeps the umask it was given.
  return fmt::format("{0}(umask 077 && : >>{1} && : >>{2})\n{0}chmod 600 {1} {2}\n", indent, outLog, errLog);
}

std::string DaemonScript(const Config& config, const std::string& executable) {
  return fmt::format(R"script(name={name}
cmd={cmd}
pid_file="/var/run/$name.pid"
stdout_log="/var/log/$name.log"
stderr_log="/var/log/$name.err"

is_running() {{
	[ -f "$pid_file" ] && kill -0 "$(cat "$pid_file")" 2>/dev/null
}}

case "$1" in
	start)
		if is_running; then
			echo "Already started"
		elif [ ! -x "$cmd" ]; then
			# Left behind by a removal, the script must not claim a start.
			echo "Not installed: $cmd"
			exit 5
		else
			echo "Starting $name"
{logs}			"$cmd" </dev/null >>"$stdout_log" 2>>"$stderr_log" &
			echo $! >"$pid_file"
		fi
		;;
	stop)
		if is_running; then
			echo "Stopping $name"
			kill "$(cat "$pid_file")"
			i=0
			while is_running && [ "$i" -lt 10 ]; do
				sleep 1
				i=$((i + 1))
			done
			if is_running; then
				echo "Not stopped"
				exit 1
			fi
		else
			echo "Not running"
		fi
		rm -f "$pid_file"
		;;
	reload)
		# The agent reads certificates.yaml again between tasks; .env needs a restart.
		if is_running; then
			echo "Reloading $name"
			kill -HUP "$(cat "$pid_file")"
		else
			echo "Not running"
			exit 7
		fi
		;;
	restart)
		"$0" stop && "$0" start
		;;
	status)
		if is_running; then
			echo "Running"
		else
			echo "Stopped"
			exit 3
		fi
		;;
	*)
		echo "Usage: $0 {{start|stop|reload|restart|status}}"
		exit 2
		;;
esac
exit 0
)script",
                     fmt::arg("name", ShellQuote(config.Name)), fmt::arg("cmd", ShellQuote(executable)),
                     fmt::arg("logs", PrivateLogs("\"$stdout_log\"", "\"$stderr_log\"", "\t\t\t")));
}

}  // namespace quendril::service

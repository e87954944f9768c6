#pragma once

// Programs started and watched by the side-by-side benchmark: each in a process
// group of its own with a chosen environment, looked at through /proc.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quendril::bench {

// Copies an executable with its pages written out and dropped from the page
// cache, then reads it back clean: a page still dirty from the copy would
// count as private memory of every process that maps it.
void CopyExecutable(const std::filesystem::path& from, const std::filesystem::path& to);

struct LaunchSpec {
  std::vector<std::string> argv;  // argv[0] is the program (looked up on PATH without a "/")
  std::vector<std::string> env;   // the whole environment, NAME=VALUE
  std::filesystem::path cwd;
  std::filesystem::path stdoutFile;
  std::filesystem::path stderrFile;
};

// A started process, standard input from the null device and no descriptor of
// ours; killed with its group and reaped when the object goes.
class Process {
 public:
  explicit Process(const LaunchSpec& spec);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // The moment just before the program was executed.
  std::chrono::steady_clock::time_point Started() const { return started_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // The exit status once it has ended (minus the signal number when a signal
  // ended it); no value while it still runs at the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Ended() { return Wait(std::chrono::milliseconds(0)).has_value(); }

 private:
  LaunchSpec spec_;
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point started_;
  std::optional<int> status_;
};

// The value in kB of the line "key:" of /proc/PID/<file> (status, smaps_rollup);
// throws when there is none.
long ProcKb(pid_t pid, const std::string& file, const std::string& key);

// The CPU time that the process and all its threads, live and ended, have
// used (utime + stime of /proc/PID/stat), in clock ticks; throws when unreadable.
long CpuTicks(pid_t pid);

}  // namespace quendril::bench

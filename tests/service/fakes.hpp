#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "app/service/service.hpp"

extern char** environ;

namespace quendril::service::testing {

// The agent's own settings.
inline const Config kAgentConfig{"quendril-agent", "Quendril Agent", "Certificate management agent"};

struct Call {
  std::string name;
  std::vector<std::string> args;
  bool operator==(const Call&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Call& call) {
  os << '"' << call.name;
  for (const auto& a : call.args) os << ' ' << a;
  return os << '"';
}

inline std::string Key(const Call& call) {
  std::string key = call.name;
  for (const auto& a : call.args) key += " " + a;
  return key;
}

// Stands in for the host's programs: records each call and answers as told,
// with empty output by default.
class Recorder {
 public:
  std::vector<Call> calls;
  std::map<std::string, Result<std::string>> answers;  // by "name arg arg"

  System::Runner Runner() {
    return [this](const std::string& name, const std::vector<std::string>& args) -> Result<std::string> {
      Call call{name, args};
      calls.push_back(call);
      auto it = answers.find(Key(call));
      if (it == answers.end()) return std::string();
      return it->second;
    };
  }
};

// A program whose callbacks do nothing; for the operations that never call them.
class IdleProgram : public Interface {
 public:
  Result<void> Start(Service&) override { return {}; }
  Result<void> Stop(Service&) override { return {}; }
};

struct Ran {
  int status = -1;  // exit status, -1 when it did not run or ended by a signal
  std::string output;
};

// Runs a real program (looked up on PATH) with standard output and standard
// error captured together.
inline Ran RunProgram(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, "pipe failed"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  Ran ran;
  if (rc != 0) {
    ::close(fds[0]);
    ran.output = std::string("cannot run ") + argv[0] + ": " + std::strerror(rc);
    return ran;
  }
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ran.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) ran.status = WEXITSTATUS(status);
  return ran;
}

}  // namespace quendril::service::testing

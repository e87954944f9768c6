#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/service/service.hpp"
#include "app/utils/process/process.hpp"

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
  std::map<std::string, std::string> failureOutput;    // what a failing call printed, by "name arg arg"
  std::string told;                                    // what reached the system's `tell`

  System::Runner Runner() {
    return [this](const std::string& name, const std::vector<std::string>& args) {
      Call call{name, args};
      calls.push_back(call);
      process::Outcome outcome;
      auto it = answers.find(Key(call));
      if (it == answers.end()) return outcome;
      if (it->second) {
        outcome.output = *it->second;
      } else {
        outcome.error = it->second.error();
        outcome.output = failureOutput[Key(call)];
      }
      return outcome;
    };
  }

  std::function<void(std::string_view)> Tell() {
    return [this](std::string_view text) { told += text; };
  }

  // A host under `root` whose programs and standard error are this recorder.
  System Host(std::string root, std::string executable) {
    return System{std::move(root), std::move(executable), Runner(), Tell()};
  }
};

// A program whose callbacks do nothing; for the operations that never call them.
class IdleProgram : public Interface {
 public:
  Result<void> Start(Service&) override { return {}; }
  Result<void> Stop(Service&) override { return {}; }
};

struct Ran {
  std::string error;  // "" when the program exited with status 0
  std::string output;
};

// Runs a real program with standard output and standard error captured together.
inline Ran RunProgram(const std::vector<std::string>& argv) {
  auto outcome = process::Run(argv.front(), {argv.begin() + 1, argv.end()}, process::Options{});
  return {outcome.error ? outcome.error->Message() : "", std::move(outcome.output)};
}

}  // namespace quendril::service::testing

#pragma once

#include <map>
#include <ostream>
#include <string>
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
  std::string error;  // "" when the program exited with status 0
  std::string output;
};

// Runs a real program with standard output and standard error captured together.
inline Ran RunProgram(const std::vector<std::string>& argv) {
  auto outcome = process::Run(argv.front(), {argv.begin() + 1, argv.end()}, process::Options{});
  return {outcome.error ? outcome.error->Message() : "", std::move(outcome.output)};
}

}  // namespace quendril::service::testing

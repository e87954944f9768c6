#pragma once

// Stand-ins for the Windows side of the IIS and Exchange installers: fake
// `powershell` and `iisreset` programs first on PATH that record every call and
// answer as a test told them, and a capture of the leveled log.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/log/log.hpp"
#include "tests/support/support.hpp"

namespace quendril::testing {

struct Call {
  std::string program;
  std::vector<std::string> args;
};

struct Answer {
  std::string output;
  int status = 0;
  int sleepSeconds = 0;  // only for runs given a short limit
};

class FakeWindows {
 public:
  FakeWindows() : path_("PATH", (dir_.str() + "/bin:" + OldPath()).c_str()) {
    // Each call takes the next number, keeps its arguments byte for byte and
    // answers from the files a test left for that number.
    const std::string body = "d='" + dir_.str() + R"SH('
n=$(cat "$d/count" 2>/dev/null || echo 0)
n=$((n + 1))
echo "$n" > "$d/count"
mkdir "$d/call-$n"
basename "$0" > "$d/call-$n/program"
i=0
for a in "$@"; do
  i=$((i + 1))
  printf '%s' "$a" > "$d/call-$n/arg-$i"
done
if [ -f "$d/answer-$n/output" ]; then cat "$d/answer-$n/output"; fi
if [ -f "$d/answer-$n/sleep" ]; then sleep "$(cat "$d/answer-$n/sleep")"; fi
if [ -f "$d/answer-$n/status" ]; then exit "$(cat "$d/answer-$n/status")"; fi
exit 0
)SH";
    WriteScript(dir_ / "bin/powershell", body);
    WriteScript(dir_ / "bin/iisreset", body);
  }

  // How the n-th call (from 1) answers; calls without an answer print nothing and succeed.
  void Answer(int n, const testing::Answer& answer) {
    const auto dir = dir_ / ("answer-" + std::to_string(n));
    WriteFile(dir / "output", answer.output);
    WriteFile(dir / "status", std::to_string(answer.status));
    if (answer.sleepSeconds > 0) WriteFile(dir / "sleep", std::to_string(answer.sleepSeconds));
  }

  std::vector<Call> Calls() const {
    std::vector<Call> calls;
    for (int n = 1; std::filesystem::exists(dir_ / ("call-" + std::to_string(n))); ++n) {
      const auto dir = dir_ / ("call-" + std::to_string(n));
      Call call;
      call.program = ReadFile(dir / "program");
      if (!call.program.empty()) call.program.pop_back();  // the line break basename adds
      for (int i = 1; std::filesystem::exists(dir / ("arg-" + std::to_string(i))); ++i) {
        call.args.push_back(ReadFile(dir / ("arg-" + std::to_string(i))));
      }
      calls.push_back(std::move(call));
    }
    return calls;
  }

  // The scripts given to powershell, in call order.
  std::vector<std::string> Scripts() const {
    std::vector<std::string> scripts;
    for (const auto& call : Calls()) {
      if (call.program == "powershell" && call.args.size() == 2 && call.args[0] == "-Command") {
        scripts.push_back(call.args[1]);
      } else if (call.program == "powershell") {
        ADD_FAILURE() << "powershell called without -Command and one script";
      }
    }
    return scripts;
  }

  const TempDir& dir() const { return dir_; }

 private:
  static std::string OldPath() {
    const char* p = std::getenv("PATH");
    return p != nullptr ? p : "/usr/bin:/bin";
  }

  TempDir dir_;
  ScopedEnv path_;
};

// A log line as the level and the msg value exactly as written.
struct LogLine {
  std::string level;
  std::string msg;
  bool operator==(const LogLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogLine& l) { return os << l.level << ": " << l.msg; }

inline LogLine Info(std::string_view text) { return {"info", log::FormatValue(text)}; }
inline LogLine Err(std::string_view text) { return {"error", log::FormatValue(text)}; }

// Points the process-wide logger at memory in the key=value form for the
// life of the object.
class LogCapture {
 public:
  LogCapture() {
    log::Logger::Options options;
    options.terminal = false;
    options.write = [this](std::string_view line) { raw_.emplace_back(line); };
    previous_ = log::Default().Reset(std::move(options));
  }
  ~LogCapture() { log::Default().Reset(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> Lines() const {
    std::vector<LogLine> lines;
    for (const auto& raw : raw_) {
      const size_t level = raw.find("\" level=");
      const size_t msg = raw.find(" msg=", level);
      if (raw.rfind("time=\"", 0) != 0 || level == std::string::npos || msg == std::string::npos ||
          raw.back() != '\n') {
        ADD_FAILURE() << "malformed log line: " << raw;
        continue;
      }
      lines.push_back({raw.substr(level + 8, msg - level - 8), raw.substr(msg + 5, raw.size() - msg - 6)});
    }
    return lines;
  }

 private:
  std::vector<std::string> raw_;
  log::Logger::Options previous_;
};

}  // namespace quendril::testing

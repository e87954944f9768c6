#pragma once

// What the installer tests share: stand-ins for the Windows side (fake
// `powershell` and `iisreset` programs first on PATH that record every call and
// answer as a test told them), a capture of the leveled log, and a runner with
// a short limit.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/config/types.hpp"
#include "app/installers/kinds.hpp"
#include "app/log/log.hpp"
#include "app/store/types.hpp"
#include "app/utils/console/console.hpp"
#include "app/utils/process/process.hpp"
#include "tests/support/support.hpp"

namespace quendril::testing {

struct Call {
  std::string program;
  std::vector<std::string> args;
};

// The installers' runner with a limit a test can wait for, on every run, or on
// the `onlyRun`-th alone (counting from 1). The other runs keep the usual limit:
// on a busy machine a step that the test means to succeed can take longer than
// a short one.
inline installers::Host ShortLimit(std::chrono::milliseconds limit, int onlyRun = 0) {
  auto runs = std::make_shared<int>(0);
  return {.run = [limit, onlyRun, runs](const std::string& name, const std::vector<std::string>& args,
                                        console::Output output) {
    bool shortened = ++*runs == onlyRun || onlyRun == 0;
    return console::ExecuteWithTimeout(shortened ? limit : console::DefaultCommandTimeout, name, args,
                                       output);
  }};
}

// The installers' one road for a target of a known type.
inline Result<void> InstallByType(const config::Installation& target, const store::StoreLocation& location,
                                  const installers::Host& host = {}) {
  const installers::Kind* kind = installers::Find(target.Type);
  if (kind == nullptr) return Fail(Error("no kind " + target.Type));
  return installers::Install(*kind, target, location, host);
}

// `text` with every `mark` replaced by `with`.
inline std::string ReplaceAll(std::string text, std::string_view mark, std::string_view with) {
  for (size_t at = 0; (at = text.find(mark, at)) != std::string::npos; at += with.size()) {
    text.replace(at, mark.size(), with);
  }
  return text;
}

// A stored certificate under s/ and the server's paths under d/, in a fresh
// directory, with the usual umask: the scene of the installers that write files.
class FileScene {
 public:
  FileScene() : oldMask_(::umask(022)) {
    WriteFile(dir_ / "s/cert.pem", "CERT\n", 0600);
    WriteFile(dir_ / "s/chain.pem", "CHAIN\n", 0600);
    WriteFile(dir_ / "s/fullchain.pem", "CERT\nCHAIN\n", 0600);
    WriteFile(dir_ / "s/key.key", "KEY\n", 0600);
    std::filesystem::create_directories(dir_ / "d");
    location.CertFile = Fill("{s}/cert.pem");
    location.ChainFile = Fill("{s}/chain.pem");
    location.FullChainFile = Fill("{s}/fullchain.pem");
    location.PrivateKeyFile = Fill("{s}/key.key");
    location.PFXFile = Fill("{s}/cert.pfx");
    location.BackupDir = Fill("{s}/backup");
  }
  ~FileScene() { ::umask(oldMask_); }
  FileScene(const FileScene&) = delete;
  FileScene& operator=(const FileScene&) = delete;

  // Real material in the store in place of the stand-in texts: a key and a
  // certificate for `cn` issued by a CA of its own, which is the chain; and
  // s/store.pass, the password file of a keystore target (0600, "changeit").
  // For the targets that read what they install.
  void UseRealSet(const std::string& cn = "shop.example") const {
    const std::string s = (dir_ / "s").string();
    auto r = console::ExecuteWithTimeout(
        std::chrono::seconds(60), "sh",
        {"-c",
         "set -e; cd \"$0\"; ec='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'\n"
         "openssl req -x509 $ec -days 3 -subj /CN=Scene-CA -keyout ca.key -out chain.pem 2>/dev/null\n"
         "openssl req -new $ec -subj \"/CN=$1\" -keyout key.key -out leaf.csr 2>/dev/null\n"
         "openssl x509 -req -in leaf.csr -CA chain.pem -CAkey ca.key -CAcreateserial -days 2 -out cert.pem "
         "2>/dev/null\n"
         "cat cert.pem chain.pem > fullchain.pem; rm leaf.csr ca.key chain.srl\n",
         s, cn});
    ASSERT_FALSE(r.error) << r.error->Message() << "\n" << r.output;
    WriteFile(dir_ / "s/store.pass", "changeit\n", 0600);
  }

  // Puts the scene's directories in place of {s} and {d}.
  std::string Fill(const std::string& text) const {
    return ReplaceAll(ReplaceAll(text, "{s}", (dir_ / "s").string()), "{d}", (dir_ / "d").string());
  }

  // A target of `type` with the settings given, filled.
  config::Installation Conf(const std::map<std::string, std::string>& settings,
                            const std::string& type = "apache") const {
    config::Installation conf{"web-1", type, {}};
    for (const auto& [k, v] : settings) conf.Config[k] = Fill(v);
    return conf;
  }

  std::filesystem::path operator/(const std::string& rel) const { return dir_ / rel; }

  store::StoreLocation location;

 private:
  mode_t oldMask_;
  TempDir dir_;
};

enum class Pfx { File, Directory, Empty, Missing, Inaccessible };

struct Answer {
  std::string output;
  int status = 0;
  int sleepSeconds = 0;  // only for runs given a short limit
};

class FakeWindows {
 public:
  FakeWindows() : path_(dir_.str() + "/bin:" + OldPath()) {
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

  // Puts a PFX bundle in the state asked for; hands back the path to give the installer.
  std::string MakePfx(Pfx kind) const {
    std::string pfx = (dir_ / "cert.pfx").string();
    switch (kind) {
      case Pfx::File:
        WriteFile(pfx, "pfx");
        break;
      case Pfx::Directory:
        std::filesystem::create_directories(pfx);
        break;
      case Pfx::Empty:
        pfx.clear();
        break;
      case Pfx::Missing:
        break;
      case Pfx::Inaccessible:  // a file where a directory should be
        WriteFile(pfx, "pfx");
        pfx += "/inner.pfx";
        break;
    }
    return pfx;
  }

  const TempDir& dir() const { return dir_; }

 private:
  static std::string OldPath() { return process::SearchPath().value_or("/usr/bin:/bin"); }

  TempDir dir_;
  ScopedSearchPath path_;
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

// The error-level lines among `lines`.
inline std::vector<LogLine> Errors(const std::vector<LogLine>& lines) {
  std::vector<LogLine> out;
  for (const auto& l : lines) {
    if (l.level == "error") out.push_back(l);
  }
  return out;
}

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

#include "app/bootstrap/bootstrap.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/config/certificates.hpp"
#include "app/httpclient/client.hpp"
#include "app/paths/paths.hpp"
#include "tests/support/raw_server.hpp"
#include "tests/support/support.hpp"

namespace quendril::bootstrap {
namespace {

using quendril::testing::TempDir;
using quendril::testing::WriteFile;

// Start-up runs in a child process each time: it ends the process when it
// fails, and when it succeeds it fixes process-wide values (base directory,
// environment, targets, client) that the rest of the suite must not inherit.
class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A base directory holding the files given (no value: absent); gives the path
// of its executable, which start-up does not need to exist.
std::string Lay(const TempDir& base, const std::optional<std::string>& env,
                const std::optional<std::string>& yaml) {
  if (env) WriteFile(base / "config/.env", *env, 0600);
  if (yaml) WriteFile(base / "config/certificates.yaml", *yaml, 0600);
  return (base / "quendril-agent").string();
}

// The environment file is read first and its failure alone gives status 1,
// with the dated line and nothing else; every later failure gives 2 and its
// reason.
TEST_F(BootstrapTest, FailuresEndTheProcessWithTheirStatusAndLine) {
  const std::string dated =
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Error loading \\.env file\n$";
  struct Case {
    const char* what;
    std::optional<std::string> env;
    std::optional<std::string> yaml;
    int status;
    std::string stderrPattern;
  };
  const Case cases[] = {
      {"no .env: certificates.yaml is not read", std::nullopt, "certificates: [", 1, dated},
      {"a line of .env that is no assignment", "API_URL=http://x\nnot an assignment\n", "certificates: []\n",
       1, dated},
      {"no certificates.yaml", "", std::nullopt, 2, "config/certificates\\.yaml"},
      {"malformed YAML", "", "certificates: [\n", 2, "^yaml: "},
      {"a key repeated", "", "certificates: []\ncertificates: []\n", 2,
       "mapping key \"certificates\" already defined"},
      {"an id that is not an integer", "", "certificates:\n  - id: forty-two\n", 2, "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir base;
    const std::string exe = Lay(base, c.env, c.yaml);
    EXPECT_EXIT(InitFrom(exe), ::testing::ExitedWithCode(c.status), c.stderrPattern);
  }
}

// On success the base directory is the executable's, the targets are loaded,
// and the client is made after the environment file: its token may come from
// there. (The child runs the test from its start, in a directory of its own.)
TEST_F(BootstrapTest, LoadsBothFilesAndMakesTheClientWithTheFilesToken) {
  TempDir base;
  const std::string exe =
      Lay(base, "API_TOKEN=from-the-file\n", "certificates:\n  - id: 42\n    installations: []\n");
  auto startUp = [&] {
    ::unsetenv("API_TOKEN");
    testing::RawServer server([](const std::string&) {
      return testing::RawServer::Reply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"};
    });
    InitFrom(exe);
    (void)httpclient::Default().Request("GET", server.URL() + "/x");
    const std::string request = server.Requests().at(0);
    const std::string header = "\r\nX-Qd-Agent-Token: ";
    const size_t at = request.find(header);
    const std::string token =
        at == std::string::npos
            ? "none"
            : request.substr(at + header.size(), request.find('\r', at + 2) - at - header.size());
    std::fprintf(stderr, "base is the executable's: %d; token=%s; entry 42: %d\n",
                 paths::BaseDir() == base.str(), token.c_str(), config::GetCertificateConfig(42) != nullptr);
    std::fflush(stderr);
    std::_Exit(0);
  };
  EXPECT_EXIT(startUp(), ::testing::ExitedWithCode(0),
              "^base is the executable's: 1; token=from-the-file; entry 42: 1\n$");
}

// LOG_LEVEL's values: each holds back what is less important than itself;
// unset or empty, nothing is. Any other value is said once, on standard error,
// and every line is written.
TEST(LogLevelTest, EachValueAndWhatIsWritten) {
  struct Case {
    std::string value;
    std::string shown;   // of an error, a warning and an info line
    std::string warned;  // on standard error
  };
  const std::string refused = "\xE2\x9A\xA0\xEF\xB8\x8F LOG_LEVEL ";
  const Case cases[] = {
      {"", "E\nW\nI\n", ""},
      {"info", "E\nW\nI\n", ""},
      {"warning", "E\nW\n", ""},
      {"error", "E\n", ""},
      {"WARNING", "E\nW\nI\n", refused + "\"WARNING\" is not error, warning or info; logging at info\n"},
      {"debug\x1b[2J", "E\nW\nI\n",
       refused + "\"debug\\x1b[2J\" is not error, warning or info; logging at info\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    testing::CaptureStdout out;
    testing::CaptureStderr err;
    testing::LeastShown before(Level::Error);  // what an earlier value left
    ApplyLogLevel(c.value);
    Print("E\n", Level::Error);
    Print("W\n", Level::Warning);
    Print("I\n", Level::Info);
    EXPECT_EQ(out.Take(), c.shown);
    EXPECT_EQ(err.Take(), c.warned);
  }
}

}  // namespace
}  // namespace quendril::bootstrap

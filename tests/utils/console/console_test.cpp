#include "app/utils/console/console.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/support.hpp"

namespace quendril::console {
namespace {

using namespace std::chrono_literals;

TEST(FormatDurationTest, MatchesTheShortForm) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1ms, "1ms"},
      {200ms, "200ms"},
      {1'500'001ns, "1.500001ms"},
      {999'999'999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1'000'000'001ns, "1.000000001s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {DefaultCommandTimeout, "3m0s"},
      {3min + 20500ms, "3m20.5s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s, "1h2m3s"},
      {100h + 1ms, "100h0m0.001s"},
      {-1500ms, "-1.5s"},
      {-5ns, "-5ns"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

TEST(ExecuteTest, CompletedRuns) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string output;
    std::string error;  // empty: none
  };
  const Case cases[] = {
      {"both streams in the order written",
       "sh",
       {"-c", "echo out1; echo err1 >&2; echo out2; echo err2 >&2"},
       "out1\nerr1\nout2\nerr2\n",
       ""},
      // No shell splits or expands anything: each entry is one argument.
      {"arguments reach the program as given",
       "printf",
       {"[%s]", "line one\n\tline two", "$HOME *", "'quoted' \"too\"", ""},
       "[line one\n\tline two][$HOME *]['quoted' \"too\"][]",
       ""},
      {"standard error only, and a failure",
       "sh",
       {"-c", "echo 'no such site' >&2; exit 3"},
       "no such site\n",
       "exit status 3"},
      {"exit 0 with no output", "true", {}, "", ""},
      {"standard input is empty", "cat", {}, "", ""},
      {"ended by a signal", "sh", {"-c", "echo before; kill -9 $$"}, "before\n", "signal: killed"},
      {"missing program",
       "quendril-no-such-program",
       {"x"},
       "",
       "exec: \"quendril-no-such-program\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = Execute(c.program, c.args);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.error ? r.error->Message() : "", c.error);
  }
}

TEST(ExecuteTest, DeadlineKillsAndDropsOutput) {
  testing::TempDir dir;
  testing::WriteScript(dir / "slow", "echo started\nsleep 60\n");
  const std::string slow = (dir / "slow").string();
  const std::string script = "echo partial\n\tsleep 60";
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {"a script as one argument, named in full",
       "sh",
       {"-c", script},
       "Command timed out after 200ms: sh -c " + script},
      {"no arguments leave a trailing blank", slow, {}, "Command timed out after 200ms: " + slow + " "},
      // The children share the pipe; they are ended with the program.
      {"children holding the pipe",
       "sh",
       {"-c", "sleep 100 & sleep 100"},
       "Command timed out after 200ms: sh -c sleep 100 & sleep 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    CommandResult r = ExecuteWithTimeout(200ms, c.program, c.args);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.error ? r.error->Message() : "", c.error);
    // Far below what the programs would run on their own.
    EXPECT_LT(took, 30s);
  }
}

// Peak resident memory of this process in kB, after the peak was set back to
// the current size.
long PeakKB() {
  for (const std::string& line : testing::SplitLines(testing::ReadFile("/proc/self/status"))) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(ExecuteTest, OutputIsBounded) {
  // Where no one parses the output, its last 64 KiB are kept.
  CommandResult tail = Execute("sh", {"-c", "seq 1 100000"}, Output::Unread);
  ASSERT_FALSE(tail.error) << tail.error->Message();
  EXPECT_EQ(tail.output.size(), 64u << 10);
  EXPECT_TRUE(tail.output.ends_with("\n99999\n100000\n"));
  // Where the agent parses it, more than 16 MiB fails the step.
  CommandResult parsed = Execute("sh", {"-c", "head -c 16777217 /dev/zero"});
  ASSERT_TRUE(parsed.error);
  EXPECT_EQ(parsed.error->Message(), "output exceeds 16777216 bytes");
  EXPECT_TRUE(Execute("sh", {"-c", "head -c 16777216 /dev/zero"}).error == std::nullopt);
}

// A reload that prints without end for its whole time limit: memory stays
// where it was. Not a timing: the peak is read, whatever the machine's speed.
TEST(ExecuteTest, EndlessOutputForTheWholeLimitKeepsMemoryFlat) {
  std::FILE* clear = std::fopen("/proc/self/clear_refs", "w");
  if (clear == nullptr) GTEST_SKIP() << "the peak cannot be reset here: /proc/self/clear_refs";
  std::fputs("5", clear);
  std::fclose(clear);
  const long before = PeakKB();
  ASSERT_GT(before, 0);
  CommandResult r = ExecuteWithTimeout(std::chrono::seconds(3), "yes", {}, Output::Unread);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Message().starts_with("Command timed out after 3s")) << r.error->Message();
  const long grown = PeakKB() - before;
  EXPECT_LT(grown, 64 * 1024) << "kB above the peak before the run";
  std::printf("[ measured ] VmHWM grew %ld kB during 3 s of endless output\n", grown);
}

}  // namespace
}  // namespace quendril::console

#include "app/utils/process/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "tests/support/support.hpp"

namespace quendril::process {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using testing::WriteScript;

// Turns a missing error into visible text, so one string comparison covers both success and the
// exact failure message.
std::string errorText(const Outcome& o) { return o.error ? o.error->Message() : "<none>"; }

// A process that still exists and is not a zombie.
bool alive(pid_t pid) {
  // An empty read is taken to mean that the process is gone and its /proc entry with it.
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The program name sits in parentheses and may itself hold spaces or a ')', so the search runs
  // from the end. In "42 (a) b) S 1" the last ')' is the one before " S", and two characters on is
  // the state, S.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' &&
         stat[paren + 2] != 'X';
}

TEST(ProcessRunTest, OutcomesOfCapturedRuns) {
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> args;
    std::string output;
    std::string error;
  };
  // A bare name is looked up on PATH and fails with an "exec:" message, while a name with a slash
  // goes straight to the start and fails with "fork/exec". In the signal cases $$ is the shell's
  // own pid, so the program Run started is the one that dies.
  const Case cases[] = {
      {"both streams in write order",
       "sh",
       {"-c", "printf a; printf b >&2; printf c; printf d >&2"},
       "abcd",
       "<none>"},
      {"stderr only, failing",
       "sh",
       {"-c", "printf 'it broke\\n' >&2; exit 3"},
       "it broke\n",
       "exit status 3"},
      {"exit 0 without output", "sh", {"-c", "exit 0"}, "", "<none>"},
      {"no arguments at all", "true", {}, "", "<none>"},
      {"status above 127", "sh", {"-c", "exit 200"}, "", "exit status 200"},
      {"killed", "sh", {"-c", "printf x; kill -KILL $$"}, "x", "signal: killed"},
      {"terminated", "sh", {"-c", "kill -TERM $$"}, "", "signal: terminated"},
      {"interrupted", "sh", {"-c", "kill -INT $$"}, "", "signal: interrupt"},
      {"not on PATH",
       "quendril-no-such-program",
       {},
       "",
       "exec: \"quendril-no-such-program\": executable file not found in $PATH"},
      {"empty name", "", {}, "", "exec: \"\": executable file not found in $PATH"},
      {"path that does not exist",
       "/nonexistent/prog",
       {},
       "",
       "fork/exec /nonexistent/prog: no such file or directory"},
      {"path to a directory", "/tmp", {}, "", "fork/exec /tmp: permission denied"},
      {"argument holding NUL is refused, not cut",
       "/bin/echo",
       {std::string("a\0b", 3)},
       "",
       "fork/exec /bin/echo: invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = process::Run(c.name, c.args, {});
    EXPECT_EQ(o.output, c.output);
    EXPECT_EQ(errorText(o), c.error);
    EXPECT_FALSE(o.timedOut);
  }
}

TEST(ProcessRunTest, ArgumentsReachTheProgramUntouched) {
  // printf repeats its format until the arguments run out, so the six after "[%s]" each come back
  // in their own brackets. A lost empty argument would drop the "[]", and a shell in between would
  // expand $HOME and *.
  const std::vector<std::string> args = {"[%s]", "two words", "line1\nline2\tcol", "", "$HOME", "'q\"", "*"};
  Outcome o = process::Run("printf", args, {});
  EXPECT_EQ(errorText(o), "<none>");
  EXPECT_EQ(o.output, "[two words][line1\nline2\tcol][][$HOME]['q\"][*]");
}

TEST(ProcessRunTest, LookupTakesFirstExecutableRegularFileOnPath) {
  TempDir dir;
  WriteFile(dir / "a" / "tool", "#!/bin/sh\necho not-executable\n", 0644);
  std::filesystem::create_directories(dir / "b" / "tool");  // a directory of that name
  WriteScript(dir / "c" / "tool", "echo \"c $1\"\n");
  WriteScript(dir / "d" / "tool", "echo d\n");
  std::string path = "::" + (dir / "a").string() + ":" + (dir / "b").string() + ":" + (dir / "c").string() +
                     ":" + (dir / "d").string();
  testing::ScopedSearchPath env(path);
  Outcome o = process::Run("tool", {"x"}, {});
  EXPECT_EQ(errorText(o), "<none>");
  EXPECT_EQ(o.output, "c x\n");
}

TEST(ProcessRunTest, BlankPathEntriesDoNotMeanTheWorkingDirectory) {
  TempDir dir;
  WriteScript(dir / "tool", "echo ran\n");
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  testing::ScopedSearchPath env(":/nonexistent:");
  Outcome o = process::Run("tool", {}, {});
  std::filesystem::current_path(old);
  EXPECT_EQ(errorText(o), "exec: \"tool\": executable file not found in $PATH");
}

TEST(ProcessRunTest, ChildGetsOnlyStdioAndNullInput) {
  // A descriptor another thread left inheritable must not reach the program.
  int leaky = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 must already be taken; otherwise the leaked one would pass for standard
  // input, output or error in the listing.
  ASSERT_GE(leaky, 3);
  // The shell lists its descriptors while it runs no pipeline: setting one up,
  // it holds the pipe ends itself for a moment, and a listing taken then shows
  // them. The trailing ':' keeps the shell from handing its process to ls.
  Outcome o = process::Run("sh", {"-c", "readlink /proc/$$/fd/0; ls /proc/$$/fd; :"}, {});
  ::close(leaky);
  EXPECT_EQ(errorText(o), "<none>");
  EXPECT_EQ(o.output, "/dev/null\n0\n1\n2\n");
}

// Every outside program (openssl, the reload command's sh, powershell,
// iisreset) starts here, and whatever it starts inherits from it.
TEST(ProcessRunTest, ChildEnvironmentLacksOnlyTheAgentToken) {
  testing::ScopedEnv token("API_TOKEN", "agent-secret");
  // Shares its first nine characters with the token's name, so a filter that matched by prefix
  // would drop it too.
  testing::ScopedEnv near("API_TOKENS", "kept");
  testing::ScopedEnv url("API_URL", "https://mgmt.example");
  Outcome o = process::Run("sh", {"-c", "env | grep '^API_' | sort"}, {});
  EXPECT_EQ(errorText(o), "<none>");
  EXPECT_EQ(o.output, "API_TOKENS=kept\nAPI_URL=https://mgmt.example\n");
}

// What a program starts in turn (a reload command's server) is found on the
// PATH the program was found on, whatever the process's environment says; a
// search path of none gives no PATH at all, where a shell takes its own.
TEST(ProcessRunTest, ChildrenGetThePathTheyWereFoundOn) {
  TempDir dir;
  WriteScript(dir / "bin" / "tool", "echo \"tool on $PATH\"\n");
  const std::string path = (dir / "bin").string() + ":/usr/bin:/bin";
  testing::ScopedEnv elsewhere("PATH", "/nonexistent");
  {
    testing::ScopedSearchPath search(path);
    Outcome o = process::Run("sh", {"-c", "tool"}, {});
    EXPECT_EQ(errorText(o), "<none>");
    EXPECT_EQ(o.output, "tool on " + path + "\n");
  }
  testing::ScopedSearchPath none(std::nullopt);
  Outcome o = process::Run("/usr/bin/env", {}, {});
  EXPECT_EQ(errorText(o), "<none>");
  EXPECT_EQ(("\n" + o.output).find("\nPATH="), std::string::npos) << o.output;
  EXPECT_EQ(errorText(process::Run("sh", {}, {})), "exec: \"sh\": executable file not found in $PATH");
}

TEST(ProcessRunTest, DiscardSendsNothingBack) {
  Outcome o = process::Run("sh", {"-c", "echo out; echo err >&2; exit 4"},
                           {.output = Options::Output::Discard, .timeout = std::nullopt});
  EXPECT_EQ(o.output, "");
  EXPECT_EQ(errorText(o), "exit status 4");
}

// Postfix's commands, among others, write what went wrong to standard error
// only when it is a terminal, and to syslog alone otherwise: output that a
// person reads goes through a terminal, which passes the bytes as written.
TEST(ProcessRunTest, TerminalOutputIsWhatTheProgramWroteToATerminal) {
  testing::ScopedEnv term("TERM", "xterm-256color");
  struct Case {
    const char* what;
    std::string script;
    std::string output;
    std::string error;
  };
  const Case cases[] = {
      {"standard output and error are a terminal, standard input is not",
       "test -t 1 && test -t 2 && ! test -t 0 && echo terminal", "terminal\n", "<none>"},
      {"a complaint said only on a terminal", "if test -t 2; then echo 'fatal: it broke' >&2; fi; exit 1",
       "fatal: it broke\n", "exit status 1"},
      {"a terminal that draws nothing", "echo \"$TERM\"", "dumb\n", "<none>"},
      {"bytes as written: no CR added, none taken, controls kept", "printf 'a\\nb\\r\\nc\\033[31m\\004'",
       "a\nb\r\nc\x1b[31m\x04", "<none>"},
      {"both streams in write order", "printf a; printf b >&2; printf c", "abc", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = process::Run("sh", {"-c", c.script}, {.output = Options::Output::Terminal, .timeout = 20s});
    EXPECT_EQ(o.output, c.output);
    EXPECT_EQ(errorText(o), c.error);
  }
  // A pipe stays a pipe: output that the agent parses is no terminal's.
  Outcome piped = process::Run("sh", {"-c", "test -t 1 || echo pipe; echo \"$TERM\""}, {});
  EXPECT_EQ(piped.output, "pipe\nxterm-256color\n");
}

// As with a pipe, a background child that keeps the terminal open does not
// hold the run, and the deadline still ends the whole group.
TEST(ProcessRunTest, TerminalRunsEndAsPipedOnesDo) {
  TempDir dir;
  const std::string pidFile = (dir / "pid").string();
  auto start = std::chrono::steady_clock::now();
  Outcome o = process::Run("sh", {"-c", "sleep 30 & echo $! > " + pidFile + "; echo started"},
                           {.output = Options::Output::Terminal, .timeout = 20s});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the run waited for the background child";
  EXPECT_EQ(errorText(o), "<none>");
  EXPECT_EQ(o.output, "started\n");
  ::kill(std::stoi(ReadFile(pidFile)), SIGKILL);

  Outcome cut = process::Run("sh", {"-c", "echo before; sleep 100"},
                             {.output = Options::Output::Terminal, .timeout = 300ms});
  EXPECT_TRUE(cut.timedOut);
  EXPECT_EQ(errorText(cut), "signal: killed");
  EXPECT_EQ(cut.output, "before\n");
}

TEST(ProcessRunTest, DeadlineKillsTheWholeGroupPromptly) {
  TempDir dir;
  const std::string pidFile = (dir / "pid").string();
  struct Case {
    const char* what;
    std::string script;
    Options::Output output;
  };
  // The pid recorded is $!, the background sleep, where a grandchild must die as well, and $$, the
  // shell itself, where it is the only process.
  const Case cases[] = {
      // The background sleep keeps the pipe open after its parent is gone.
      {"grandchild holds the pipe", "sleep 100 & echo $! > " + pidFile + "; printf partial; sleep 100",
       Options::Output::Capture},
      // End of stream comes early; the wait itself must be bounded.
      {"output closed early", "echo $$ > " + pidFile + "; exec >/dev/null 2>&1; sleep 100",
       Options::Output::Capture},
      {"discarded output", "sleep 100 & echo $! > " + pidFile + "; sleep 100", Options::Output::Discard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, a script that failed to write its pid would leave the previous case's number
    // to be read below.
    std::filesystem::remove(pidFile);
    auto start = std::chrono::steady_clock::now();
    Outcome o = process::Run("sh", {"-c", c.script}, {.output = c.output, .timeout = 300ms});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(o.timedOut);
    EXPECT_EQ(errorText(o), "signal: killed");
    // The lower bound catches a kill that comes too early. The upper one is loose for slow
    // machines yet far below the 100 seconds the script would sleep.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 20s) << "the run was not cut off at the deadline";
    pid_t other = std::stoi(ReadFile(pidFile));
    // Death after the kill is not instant for a process that is not Run's direct child, so this
    // polls for up to 100 times 10 ms, about one second. A zombie already counts as dead.
    for (int i = 0; i < 100 && alive(other); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(other)) << "a process of the group survived";
  }
}

TEST(ProcessRunTest, OutputHeldOutsideTheGroupStopsBeingRead) {
  TempDir dir;
  const std::string pidFile = (dir / "pid").string();
  // setsid puts the sleeper beyond the group kill; it keeps the pipe open.
  auto start = std::chrono::steady_clock::now();
  // A background job of a non-interactive shell does not lead a process group, so setsid need not
  // fork and $! stays the pid of the sleeper itself.
  Outcome o = process::Run("sh", {"-c", "setsid sleep 30 & echo $! > " + pidFile + "; sleep 100"},
                           {.timeout = 200ms});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 20s) << "reading went on until the escaped process ended";
  EXPECT_TRUE(o.timedOut);
  EXPECT_EQ(errorText(o), "signal: killed");
  // The sleeper survived the group kill, so the test has to end it or it would linger for up to 30
  // seconds.
  pid_t escaped = std::stoi(ReadFile(pidFile));
  ::kill(escaped, SIGKILL);
}

// A reload that starts a server in the background ends at once, while the
// server keeps the output pipe open for as long as it runs.
TEST(ProcessRunTest, RunEndsWithTheProgramThoughItsBackgroundChildHoldsThePipe) {
  TempDir dir;
  const std::string pidFile = (dir / "pid").string();
  // The 20s limit lies above the 10s bound checked below, so a run that ended only by reaching its
  // limit would fail here too.
  const std::optional<std::chrono::nanoseconds> limits[] = {20s, std::nullopt};
  for (const auto& limit : limits) {
    SCOPED_TRACE(limit ? "with a limit" : "without a limit");
    std::filesystem::remove(pidFile);
    auto start = std::chrono::steady_clock::now();
    Outcome o = process::Run("sh", {"-c", "sleep 30 & echo $! > " + pidFile + "; echo started"},
                             {.output = Options::Output::Capture, .timeout = limit});
    auto took = std::chrono::steady_clock::now() - start;
    pid_t server = std::stoi(ReadFile(pidFile));
    EXPECT_LT(took, 10s) << "the run waited for the background child";
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(errorText(o), "<none>");
    EXPECT_EQ(o.output, "started\n");
    // Must be checked before the kill below, which is what finally ends the server.
    EXPECT_TRUE(alive(server)) << "what the program left running is not the runner's to end";
    ::kill(server, SIGKILL);
  }
}

TEST(ProcessRunTest, RunEndingBeforeTheDeadlineIsNotTimedOut) {
  Outcome o = process::Run("sh", {"-c", "printf done"}, {.timeout = 60s});
  EXPECT_FALSE(o.timedOut);
  EXPECT_EQ(o.output, "done");
  EXPECT_EQ(errorText(o), "<none>");
}

TEST(ProcessRunTest, SpentLimitStartsNothing) {
  TempDir dir;
  // The script's only effect is to create a file, so its absence proves that the shell never ran,
  // not merely that it was killed quickly.
  Outcome o = process::Run("sh", {"-c", "touch " + (dir / "ran").string()}, {.timeout = 0ns});
  EXPECT_TRUE(o.timedOut);
  EXPECT_TRUE(o.error.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST(ProcessRunTest, ConcurrentRunsKeepTheirOwnOutput) {
  // Runs in several threads at once, one of them slow, each get their own output.
  std::thread slow([] {
    // The one-second sleep is meant to keep this run open while the quick ones start and finish
    // around it.
    Outcome o = process::Run("sh", {"-c", "sleep 1; printf slow"}, {});
    EXPECT_EQ(o.output, "slow");
  });
  std::vector<std::thread> quick;
  for (int t = 0; t < 4; ++t) {
    quick.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        // Thread and round make the word unique among the 40 quick runs, for example "2-7", so
        // output that strayed from another run cannot match by chance.
        std::string word = std::to_string(t) + "-" + std::to_string(i);
        Outcome o = process::Run("printf", {"%s", word}, {.timeout = 30s});
        EXPECT_EQ(o.output, word);
        EXPECT_FALSE(o.error.has_value());
      }
    });
  }
  // A std::thread destroyed while still joinable ends the whole program, so all five are joined
  // before the test returns.
  for (auto& q : quick) q.join();
  slow.join();
}

}  // namespace
}  // namespace quendril::process

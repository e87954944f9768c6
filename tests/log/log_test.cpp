/*
 * Checks the logger's output byte by byte: the value and time formatters alone, then whole lines
 * in the key-value and terminal forms, from several threads, on real standard error and with
 * journal prefixes. Tests that build their own Logger take its options from a Recorder, which
 * collects the lines, and move a local variable that serves as the clock. Tests of the default
 * logger swap options in with Reset and have to put the returned ones back. TZ belongs to the
 * whole process, so a test that compares a key-value time fixes the zone first.
 */
#include "app/log/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.hpp"

namespace quendril::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-12-15 22:08:45 UTC.
const system_clock::time_point kT = sys_days{year{2026} / 12 / 15} + 22h + 8min + 45s;

// Sets the local zone for the life of the object.
class ScopedZone {
 public:
  // The strings are POSIX zones, whose sign counts hours west of Greenwich, so CET-1 is an hour
  // ahead of UTC and prints as +01:00. The C library takes up the new value at tzset.
  explicit ScopedZone(const char* tz) {
    env_.emplace("TZ", tz);
    ::tzset();
  }
  ~ScopedZone() {
    // The variable has to go back before tzset runs. Left to the member's own destructor, which
    // follows this body, the old TZ would return only after tzset had read the test's zone again.
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<testing::ScopedEnv> env_;
};

TEST(LogFormatTest, Values) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A space, an equals sign, a colon, a quote, a backslash or a non-ASCII letter is enough to
  // bring on quotes, while the empty value stays bare. The NUL row passes its length, 13, because
  // a string built from the bare literal would end at the NUL.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"x/y-1.2_3@host^+", "x/y-1.2_3@host^+"},
      {"C:/x", R"("C:/x")"},
      {"two words", R"("two words")"},
      {"key=value", R"("key=value")"},
      {"C:\\path", R"("C:\\path")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"tab\tline\nret\r", R"("tab\tline\nret\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0esc\x1b del\x7f", 13), R"("nul\x00esc\x1b del\x7f")"},
      {"✅ IIS site 'Default' found 🚀", "\"✅ IIS site 'Default' found 🚀\""},
      {"ärzte", "\"ärzte\""},
      {"bad \xff byte", R"("bad \xff byte")"},
      {"cut \xe2\x9c", R"("cut \xe2\x9c")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is not UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},          // nor is an overlong form
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},   // a real U+FFFD is printable
      {"nbsp\u00a0|\u0085|\u200b|\u2028", R"("nbsp\u00a0|\u0085|\u200b|\u2028")"},
      {"tag\U000E0001", R"("tag\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.in), c.want) << c.in;
}

TEST(LogFormatTest, TimeInTheLocalZone) {
  struct Case {
    const char* tz;
    system_clock::time_point t;
    std::string want;
  };
  // At UTC+05:30 the 22:08:45 passes midnight to 03:38:45, so the date has to move as well. The
  // half-hour zones show that minutes of the offset are kept on either side of UTC.
  const Case cases[] = {
      {"UTC0", kT, "2026-12-15T22:08:45Z"},
      {"CET-1", kT, "2026-12-15T23:08:45+01:00"},
      {"CET-1", kT + 999ms, "2026-12-15T23:08:45+01:00"},  // whole seconds, not rounded
      {"IST-5:30", kT, "2026-12-16T03:38:45+05:30"},
      {"EST5", kT, "2026-12-15T17:08:45-05:00"},
      {"NST3:30", kT, "2026-12-15T18:38:45-03:30"},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.tz);
    EXPECT_EQ(FormatTime(c.t), c.want) << c.tz;
  }
}

// The options hold pointers to this object and to the caller's clock variable, so both have to
// outlive the logger; the tests declare them before it. The view passed to write is copied into a
// string, since the lines are compared long after the call.
struct Recorder {
  std::vector<std::string> lines;
  Logger::Options Options(bool terminal, system_clock::time_point* now) {
    Logger::Options o;
    o.terminal = terminal;
    o.now = [now] { return *now; };
    o.write = [this](std::string_view line) { lines.emplace_back(line); };
    return o;
  }
};

TEST(LoggerTest, KeyValueLines) {
  ScopedZone zone("CET-1");
  Recorder rec;
  auto now = kT;
  Logger logger(rec.Options(false, &now));
  logger.Log(Level::Info, "✅ Found 2 HTTPS bindings");
  // The clock is read for each line: 61 seconds take 23:08:45 to 23:09:46, while the logger stays
  // the same.
  now += 61s;
  logger.Log(Level::Error, "PFX");
  logger.Log(Level::Info, "");
  const std::vector<std::string> want = {
      "time=\"2026-12-15T23:08:45+01:00\" level=info msg=\"✅ Found 2 HTTPS bindings\"\n",
      "time=\"2026-12-15T23:09:46+01:00\" level=error msg=PFX\n",
      "time=\"2026-12-15T23:09:46+01:00\" level=info msg=\n",
  };
  EXPECT_EQ(rec.lines, want);
}

TEST(LoggerTest, TerminalLines) {
  Recorder rec;
  auto now = kT;
  Logger logger(rec.Options(true, &now));
  // The terminal form counts whole seconds since the logger was set up, cut rather than rounded:
  // 12.7 s shows as 0012. After 10000 s more the count outgrows its four digits and is printed in
  // full.
  now += 12700ms;
  logger.Log(Level::Info, "text");
  logger.Log(Level::Error, "🔍 Validating IIS installation...");
  now += 10000s;
  // Fifty characters exceed the 44 columns, so no padding is added and just the closing space
  // follows.
  const std::string longer(50, 'x');
  logger.Log(Level::Info, longer);
  const std::vector<std::string> want = {
      "\x1b[36mINFO\x1b[0m[0012] text" + std::string(40, ' ') + " \n",
      // Padding counts code points: the emoji is one column of the 44.
      "\x1b[31mERRO\x1b[0m[0012] 🔍 Validating IIS installation..." + std::string(12, ' ') + " \n",
      "\x1b[36mINFO\x1b[0m[10012] " + longer + " \n",
  };
  EXPECT_EQ(rec.lines, want);

  // Reset starts the count again.
  logger.Reset(rec.Options(true, &now));
  // The clock still stands 10012.7 s past kT, so 0000 can come only from a start taken anew at
  // Reset.
  logger.Log(Level::Info, "again");
  EXPECT_EQ(rec.lines.back(), "\x1b[36mINFO\x1b[0m[0000] again" + std::string(39, ' ') + " \n");
}

// A message that carries server text (a common name inside a path) stays one
// line in both forms and cannot drive the terminal; ordinary text is as above.
TEST(LoggerTest, ServerTextCannotBreakEitherForm) {
  ScopedZone zone("UTC0");
  // The last two bytes are U+009B, a control character that some terminals read like ESC and a
  // bracket. Being valid UTF-8, it is escaped as a code point, not as two bytes.
  const std::string message =
      "Error validating pfx path: PFX file not found: /d/x\n*** TASK 9\x1b[2J\xc2\x9b";
  Recorder rec;
  auto now = kT;
  Logger plain(rec.Options(false, &now));
  plain.Log(Level::Error, message);
  Logger terminal(rec.Options(true, &now));
  terminal.Log(Level::Error, message);
  const std::vector<std::string> want = {
      "time=\"2026-12-15T22:08:45Z\" level=error msg=\"Error validating pfx path: PFX file not found: "
      "/d/x\\n*** TASK 9\\x1b[2J\\u009b\"\n",
      "\x1b[31mERRO\x1b[0m[0000] Error validating pfx path: PFX file not found: /d/x\\n*** TASK "
      "9\\x1b[2J\\u009b \n",
  };
  EXPECT_EQ(rec.lines, want);
}

TEST(LoggerTest, ConcurrentLinesStayWhole) {
  Recorder rec;
  auto now = kT;
  Logger logger(rec.Options(false, &now));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, t] {
      // The recorder's vector has no lock, so 800 entries, 4 threads times 200, depend on the
      // logger calling write for one line at a time.
      for (int i = 0; i < 200; ++i) logger.Log(Level::Info, "thread-" + std::to_string(t));
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(rec.lines.size(), 800u);
  for (const auto& line : rec.lines) {
    // The first line break found has to be the last byte, which rules out two messages joined in
    // one write.
    EXPECT_TRUE(line.starts_with("time=\"") && line.find(" level=info msg=thread-") != std::string::npos &&
                line.find('\n') == line.size() - 1)
        << line;
  }
}

// The default logger writes each line to file descriptor 2 in one piece.
TEST(LoggerTest, DefaultGoesToStandardError) {
  testing::TempDir dir;
  const auto file = dir / "stderr";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Keeps the real standard error open under another number, so that the second dup2 can bring it
  // back.
  const int saved = ::dup(2);
  ::dup2(fd, 2);
  ::close(fd);
  ScopedZone zone("UTC0");
  auto previous = Default().Reset(StandardErrorOptions());
  Info("{} bindings for '{}'", 2, "Site");
  Error("failed: {}", "exit status 1");
  Default().Reset(std::move(previous));
  ::dup2(saved, 2);
  ::close(saved);

  const std::string text = testing::ReadFile(file);
  // Without a line break npos + 1 wraps to 0 and the first line is empty, so the check fails
  // instead of throwing.
  const std::string first = text.substr(0, text.find('\n') + 1);
  EXPECT_TRUE(first.starts_with("time=\"") &&
              first.ends_with("Z\" level=info msg=\"2 bindings for 'Site'\"\n"))
      << text;
  EXPECT_TRUE(text.ends_with("Z\" level=error msg=\"failed: exit status 1\"\n")) << text;
}

// The default logger's lines reach the journal at their level's priority,
// and LOG_LEVEL holds them back as it holds back the printed lines. A
// warning, which the installers do not write yet, has its own name in both forms.
TEST(LoggerTest, LevelsOnTheJournalAndHeldBack) {
  ScopedZone zone("UTC0");
  auto now = kT;
  // Just the clock is replaced. The other options keep their defaults, under which the lines
  // arrive on standard error.
  Logger::Options options;
  options.now = [&] { return now; };
  auto previous = Default().Reset(std::move(options));
  struct Case {
    const char* what;
    bool journal;
    Level least;
    std::string want;
  };
  const std::string info = "time=\"2026-12-15T22:08:45Z\" level=info msg=a\n";
  const std::string warning = "time=\"2026-12-15T22:08:45Z\" level=warning msg=b\n";
  const std::string error = "time=\"2026-12-15T22:08:45Z\" level=error msg=c\n";
  const Case cases[] = {
      {"off the journal", false, Level::Info, info + warning + error},
      {"on the journal", true, Level::Info, "<6>" + info + "<4>" + warning + "<3>" + error},
      {"at warning", true, Level::Warning, "<4>" + warning + "<3>" + error},
      {"at error", false, Level::Error, error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::CaptureStderr err;
    std::optional<testing::AsJournal> journal;
    if (c.journal) journal.emplace(2);
    testing::LeastShown least(c.least);
    Default().Log(Level::Info, "a");
    Default().Log(Level::Warning, "b");
    Default().Log(Level::Error, "c");
    EXPECT_EQ(err.Take(), c.want);
  }
  Recorder rec;
  Logger terminal(rec.Options(true, &now));
  terminal.Log(Level::Warning, "b");
  EXPECT_TRUE(rec.lines.at(0).starts_with("\x1b[33mWARN\x1b[0m[0000] b ")) << rec.lines.at(0);
  Default().Reset(std::move(previous));
}

}  // namespace
}  // namespace quendril::log

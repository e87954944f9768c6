#include "app/utils/print/print.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/support.hpp"

namespace quendril {
namespace {

using testing::AsJournal;
using testing::CaptureOutput;

TEST(EscapedTest, ControlCharactersCannotMakeLinesOrDriveTheTerminal) {
  struct Case {
    std::string in, oneLine, asFile;
  };
  const Case cases[] = {
      // Ordinary values, non-ASCII and backslashes included, come back as they are.
      {"shop.example", "shop.example", "shop.example"},
      {"*.exámple.test a\\b/c", "*.exámple.test a\\b/c", "*.exámple.test a\\b/c"},
      {"", "", ""},
      // A forged line: a break, then what looks like the agent's own output.
      {"x.test\n*** TASK 9, TYPE: CERT_INSTALL", "x.test\\n*** TASK 9, TYPE: CERT_INSTALL",
       "x.test\\n*** TASK 9, TYPE: CERT_INSTALL"},
      {"a\r\nb\rc", "a\\r\\nb\\rc", "a\\r\\nb\\rc"},
      // A PEM file keeps its lines, whole or cut short; with a line of
      // anything else in it, it is one line.
      {"-----BEGIN CERTIFICATE-----\nMIIB+w==\n-----END CERTIFICATE-----\n",
       "-----BEGIN CERTIFICATE-----\\nMIIB+w==\\n-----END CERTIFICATE-----\\n",
       "-----BEGIN CERTIFICATE-----\nMIIB+w==\n-----END CERTIFICATE-----\n"},
      {"-----BEGIN CERTIFICATE-----\r\nMIIBazCC", "-----BEGIN CERTIFICATE-----\\r\\nMIIBazCC",
       "-----BEGIN CERTIFICATE-----\r\nMIIBazCC"},
      {"-----BEGIN CERTIFICATE-----\nMIIB\ntime=\"x\" level=error msg=\"forged\"\n",
       "-----BEGIN CERTIFICATE-----\\nMIIB\\ntime=\"x\" level=error msg=\"forged\"\\n",
       "-----BEGIN CERTIFICATE-----\\nMIIB\\ntime=\"x\" level=error msg=\"forged\"\\n"},
      {"MIIB\nMIIB", "MIIB\\nMIIB", "MIIB\\nMIIB"},  // base64 without a BEGIN line is no PEM
      // Characters that reorder the text or break lines outside a terminal.
      {"a\u202eb\u2066c\u2069d\u2028e\u2029f\u202ag", "a\\u202eb\\u2066c\\u2069d\\u2028e\\u2029f\\u202ag",
       "a\\u202eb\\u2066c\\u2069d\\u2028e\\u2029f\\u202ag"},
      {"\u200f\u2065 stay", "\u200f\u2065 stay", "\u200f\u2065 stay"},
      // Colour, a title change and a bell; tab and DEL.
      {"\x1b[31mred\x1b]0;t\x07", "\\x1b[31mred\\x1b]0;t\\a", "\\x1b[31mred\\x1b]0;t\\a"},
      {"a\tb\x7f\b\f\v", "a\\tb\\x7f\\b\\f\\v", "a\\tb\\x7f\\b\\f\\v"},
      // C1 controls in UTF-8 (CSI, NEL) and bytes that are not UTF-8.
      {"\xc2\x9b"
       "31m\xc2\x85",
       "\\u009b31m\\u0085", "\\u009b31m\\u0085"},
      {"\x9b\xff ok", "\\x9b\\xff ok", "\\x9b\\xff ok"},
      {std::string("nul\0x", 5), "nul\\x00x", "nul\\x00x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Escaped(c.in), c.oneLine);
    EXPECT_EQ(EscapedFileText(c.in), c.asFile);
  }
}

// One line break that ends the text stays; any other, and a second one at the end, is escaped.
TEST(EscapedTest, AnEndingBreakIsKeptAndNoOther) {
  const std::pair<std::string, std::string> cases[] = {
      {"API error: 500\n", "API error: 500\n"},
      {"a\nb\n", "a\\nb\n"},
      {"a\n\n", "a\\n\n"},
      {"\x1b[2J", "\\x1b[2J"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapedEndingBreakKept(in), out) << in;
}

// A program's output at the end of a one-line message: bounded from its end,
// its lines joined, and each escaped as Escaped escapes a value.
TEST(EscapedTest, OutputLineIsBoundedEscapedAndOnOneLine) {
  std::string twoByte;
  for (int i = 0; i < 1500; ++i) twoByte += "é";
  struct Case {
    const char* name;
    std::string output;
    std::string line;
  };
  const Case cases[] = {
      {"lines joined, the last line break dropped", "a\nb\n", "a | b"},
      {"CRLF lines", "a\r\nb\r\n", "a | b"},
      {"C0 controls escaped", "x\x1b[2Jy\tz\rw\n", "x\\x1b[2Jy\\tz\\rw"},
      {"C1 controls and bidi characters escaped",
       "\xc2\x9b"
       "31mred\u202eevil\u2066\n",
       "\\u009b31mred\\u202eevil\\u2066"},
      {"bytes that are not UTF-8", "\xff\xfe ok", "\\xff\\xfe ok"},
      {"nothing", "\n\n", ""},
      {"from the first whole line within the bound", std::string(2000, 'x') + "\nnext\nlast\n",
       "next | last"},
      {"one long line: from the first whole character", twoByte + "b", twoByte.substr(3000 - 1022) + "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(OutputLine(c.output, 1024), c.line) << c.name;
}

// On the journal every physical line takes its level's sd-daemon prefix, so
// that the journal does not give the later lines of a record the default
// priority; anywhere else the bytes are the text's.
TEST(PrintTest, JournalLinesCarryTheirPriority) {
  struct Case {
    const char* what;
    int fd;
    Level level;
    std::string text, onJournal;
  };
  const std::string pem =
      "Certificate: {Cert:-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n}\n";
  const Case cases[] = {
      {"a failure on standard output", 1, Level::Error, "Error finding task: API error: 500\n",
       "<3>Error finding task: API error: 500\n"},
      {"an idle line", 1, Level::Info, "No tasks available (20s)\n", "<6>No tasks available (20s)\n"},
      {"a warning on standard error", 2, Level::Warning, "metrics file m not written: x\n",
       "<4>metrics file m not written: x\n"},
      {"a record of several lines", 1, Level::Info, pem,
       "<6>Certificate: {Cert:-----BEGIN CERTIFICATE-----\n<6>MIIB\n<6>-----END CERTIFICATE-----\n<6>}\n"},
      {"an empty line within and at the end", 1, Level::Error, "Installation error:  x\n\n",
       "<3>Installation error:  x\n<3>\n"},
      {"a text without its line break", 2, Level::Error, "a\nb", "<3>a\n<3>b"},
      {"nothing", 1, Level::Error, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto print = c.fd == 1 ? [](std::string_view t, Level l) { Print(t, l); }
                                 : [](std::string_view t, Level l) { PrintError(t, l); };
    {
      CaptureOutput out(c.fd);
      print(c.text, c.level);
      EXPECT_EQ(out.Take(), c.text) << "off the journal";
    }
    {
      CaptureOutput out(c.fd);
      AsJournal journal(c.fd);
      print(c.text, c.level);
      EXPECT_EQ(out.Take(), c.onJournal);
    }
    {
      // The journal is the other stream: this one is a file like any other.
      CaptureOutput out(c.fd);
      AsJournal journal(3 - c.fd);
      print(c.text, c.level);
      EXPECT_EQ(out.Take(), c.text) << "the other stream on the journal";
    }
  }
}

TEST(PrintTest, JournalStreamMustNameTheDescriptorExactly) {
  CaptureOutput out(1);
  const std::string id = testing::StreamId("/proc/self/fd/1");
  const std::string device = id.substr(0, id.find(':'));
  const std::string inode = id.substr(id.find(':') + 1);
  struct Case {
    std::string value;  // JOURNAL_STREAM; empty: unset
    bool journal;
  };
  const std::string other = device + ":" + std::to_string(std::stoull(inode) + 1);
  const std::string trailing = id + "x";
  const std::string noDevice = ":" + inode;
  const Case cases[] = {
      {id, true},        {"", false},    {other, false},   {trailing, false},
      {noDevice, false}, {inode, false}, {"-1:-1", false},
  };
  for (const Case& c : cases) {
    SetJournalStream(c.value);
    EXPECT_EQ(IsJournal(1), c.journal) << c.value;
  }
  SetJournalStream("");
}

// LOG_LEVEL's three values: each holds back what is less important than itself,
// on either stream; anything else names no level.
TEST(PrintTest, LeastShownHoldsBackLessImportantLines) {
  struct Case {
    std::string_view name;
    std::string shown;  // of an error, a warning and an info line, on each stream
  };
  const Case cases[] = {
      {"info", "E\nW\nI\n"},
      {"warning", "E\nW\n"},
      {"error", "E\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto level = LevelNamed(c.name);
    ASSERT_TRUE(level.has_value());
    testing::LeastShown least(*level);
    for (int fd : {1, 2}) {
      CaptureOutput out(fd);
      for (auto [text, l] : {std::pair{"E\n", Level::Error}, {"W\n", Level::Warning}, {"I\n", Level::Info}}) {
        fd == 1 ? Print(text, l) : PrintError(text, l);
      }
      EXPECT_EQ(out.Take(), c.shown) << "fd " << fd;
    }
  }
  for (std::string_view name : {"", "INFO", "debug", "warn", " error"})
    EXPECT_FALSE(LevelNamed(name)) << name;
}

}  // namespace
}  // namespace quendril

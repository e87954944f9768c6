#include "app/utils/print/print.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quendril {
namespace {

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

}  // namespace
}  // namespace quendril

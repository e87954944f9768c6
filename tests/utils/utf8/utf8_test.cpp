#include "app/utils/utf8/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quendril::utf8 {
namespace {

TEST(Utf8Test, DecodesOneCodePointOrOneInvalidByte) {
  struct Case {
    std::string text;
    char32_t value;
    size_t width;
  };
  const Case cases[] = {
      {"A rest", U'A', 1},
      {std::string("\0x", 2), 0, 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x9F\x9A\x80", 0x1F680, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},  // the last code point
      // Overlong forms of '/', U+07FF and U+FFFF.
      {"\xC0\xAF", kInvalid, 1},
      {"\xE0\x9F\xBF", kInvalid, 1},
      {"\xF0\x8F\xBF\xBF", kInvalid, 1},
      {"\xED\xA0\x80", kInvalid, 1},      // a surrogate, encoded
      {"\xF4\x90\x80\x80", kInvalid, 1},  // past U+10FFFF
      {"\xF5\x80\x80\x80", kInvalid, 1},
      {"\x80", kInvalid, 1},       // a continuation byte with nothing before it
      {"\xE2\x82", kInvalid, 1},   // cut short by the end
      {"\xE2(\xAC", kInvalid, 1},  // cut short by another character
      {"\xFF", kInvalid, 1},
  };
  for (const auto& c : cases) {
    const Rune r = Decode(c.text);
    EXPECT_EQ(r.value, c.value) << testing::PrintToString(c.text);
    EXPECT_EQ(r.width, c.width) << testing::PrintToString(c.text);
  }
}

TEST(Utf8Test, AppendWritesWhatDecodeReads) {
  for (char32_t value : {U'\0', U'~', char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xD7FF},
                         char32_t{0xE000}, char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string out = "x";
    Append(out, value);
    const Rune r = Decode(std::string_view(out).substr(1));
    EXPECT_EQ(r.value, value);
    EXPECT_EQ(r.width, out.size() - 1) << "the shortest form, nothing more";
  }
}

}  // namespace
}  // namespace quendril::utf8

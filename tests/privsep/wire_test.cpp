/*
 * Checks messages, frames and field rules against bytes written out by hand. Messages go through
 * Encode and Decode and must come back equal, while malformed bodies must fail in Decode with an
 * exact error text. ReadFrame reads from a Stream in memory, which notes the size of every read,
 * so a test can tell how far the reader got before it refused. Check compares typed fields with a
 * table of rules, matched by position. The tests share no state.
 */
#include "app/privsep/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quendril::privsep {
namespace {

// Shifts the lowest byte out first, so the result does not depend on the byte order of the host: 6
// gives 06 00 00 00.
std::string le32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

TEST(WireTest, MessagesComeBackAsTheyWent) {
  // The rows sit at the edges: 255 for the number, both ends of the 64-bit integers, an empty text
  // and kMaxFields fields at once. The text with a NUL needs its length of 4 given, since the
  // literal alone would end after its first letter.
  const Message cases[] = {
      {Kind::Request, 1, Status::Ok, {}},
      {Kind::Answer, 255, Status::Failed, {Field::Text("")}},
      {Kind::Question, 7, Status::Ok, {Field::Int(INT64_MIN), Field::Int(-1), Field::Int(INT64_MAX)}},
      {Kind::Reply, 3, Status::Refused, {Field::Text(std::string("a\0b\xff", 4)), Field::Int(0)}},
      {Kind::Request, 2, Status::Ok, std::vector<Field>(kMaxFields, Field::Text("x"))},
  };
  for (const Message& m : cases) {
    auto back = Decode(Encode(m));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, m);
    // The prefix counts the body alone, not its own four bytes.
    EXPECT_EQ(Framed(m), le32(static_cast<uint32_t>(Encode(m).size())) + Encode(m));
  }
}

TEST(WireTest, BodiesOfAnotherFormAreRefused) {
  // Kind 1, number 1, status 0. The rows that use it add the fourth byte, the count of fields:
  // 0x0d is 13, one over the bound.
  const std::string head = std::string("\x01\x01\x00", 3);
  // After the count, a field starts with its type: 1 is an integer of eight bytes, so seven are
  // too few; 2 is a text with a four-byte length in front. Announcing 6 and sending "abcde" leaves
  // 5.
  const struct {
    const char* what;
    std::string body;
    const char* error;
  } cases[] = {
      {"shorter than its head", std::string("\x01\x01\x00", 3), "a body shorter than its head"},
      {"unknown kind", std::string("\x05\x01\x00\x00", 4), "unknown kind 5"},
      {"kind zero", std::string("\x00\x01\x00\x00", 4), "unknown kind 0"},
      {"unknown status", std::string("\x01\x01\x03\x00", 4), "unknown status 3"},
      {"too many fields", head + "\x0d", "13 fields, more than 12"},
      {"a field missing", head + "\x01", "field 1 missing"},
      {"an integer cut short", head + "\x01\x01" + std::string(7, '\0'), "field 1: an integer cut short"},
      {"a text length cut short", head + "\x01\x02\x01\x00", "field 1: a text length cut short"},
      {"a text longer than the body", head + "\x01\x02" + le32(6) + "abcde",
       "field 1: 6 bytes announced, 5 left"},
      {"a huge text length", head + "\x01\x02" + le32(0xffffffff),
       "field 1: 4294967295 bytes announced, 0 left"},
      {"unknown field type", head + "\x01\x03", "field 1: unknown type 3"},
      {"bytes after the fields", head + std::string("\x00!", 2), "1 bytes after the last field"},
  };
  for (const auto& c : cases) {
    auto m = Decode(c.body);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error().Message(), c.error) << c.what;
  }
}

// A stream in memory that records what was asked of it.
struct Stream {
  explicit Stream(std::string b) : bytes(std::move(b)) {}
  std::string bytes;
  size_t at = 0;
  std::vector<size_t> asked;
  Source source() {
    // The lambda holds this, so the Stream must outlive the Source it gave out. Running out of
    // bytes means "closed" when first is set and nothing is left; otherwise it is "cut short".
    return [this](std::span<char> out, bool first) -> Result<void> {
      // Noted ahead of the checks, so a read that fails is on record too.
      asked.push_back(out.size());
      if (at == bytes.size() && first) return Fail(Error("closed"));
      // The offset moves on after this check has passed, so it stays within the bytes and the
      // subtraction cannot wrap.
      if (bytes.size() - at < out.size()) return Fail(Error("cut short"));
      std::copy_n(bytes.data() + at, out.size(), out.data());
      at += out.size();
      return {};
    };
  }
};

TEST(WireTest, AFrameOverTheBoundIsRefusedBeforeItsBodyIsRead) {
  for (uint32_t announced : {kMaxBody + 1, 0xffffffffu}) {
    // Four bytes of body are there to be read, so a reader that went on would show up in asked.
    Stream s(le32(announced) + "xxxx");
    auto body = ReadFrame(s.source());
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().Message(), "a frame of " + std::to_string(announced) +
                                          " bytes, over the bound of " + std::to_string(kMaxBody));
    EXPECT_EQ(s.asked, std::vector<size_t>{4}) << "only the length was read";
  }
  Stream empty(le32(0));
  EXPECT_EQ(ReadFrame(empty.source()).error().Message(), "an empty frame");
  Stream closed("");
  EXPECT_EQ(ReadFrame(closed.source()).error().Message(), "closed");
  // A body of exactly kMaxBody passes, which makes kMaxBody + 1 above the smallest size refused.
  Stream atBound(le32(kMaxBody) + std::string(kMaxBody, 'b'));
  auto body = ReadFrame(atBound.source());
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(body->size(), kMaxBody);
}

TEST(WireTest, FieldsKeepTheirRules) {
  // The number is the largest value of a Count and the largest length in bytes of a text. An Id
  // does not use it: INT64_MAX passes below with 0 here.
  const FieldRule rules[] = {
      {"id", Shape::Id, 0},    {"n", Shape::Count, 10},  {"name", Shape::Name, 8},
      {"pem", Shape::Pem, 16}, {"line", Shape::Line, 6},
  };
  auto fields = [](int64_t id, int64_t n, std::string name, std::string pem, std::string line) {
    return std::vector<Field>{Field::Int(id), Field::Int(n), Field::Text(std::move(name)),
                              Field::Text(std::move(pem)), Field::Text(std::move(line))};
  };
  EXPECT_TRUE(Check(fields(1, 0, "a", "", ""), rules));
  // Lengths count bytes, not characters: the last text has five characters but six bytes, exactly
  // its bound.
  EXPECT_TRUE(Check(fields(INT64_MAX, 10, "\xc3\xa9.ex", "-----\r\n\tA=", "ré ok"), rules));
  // Most rows change one value of a set that passes, so the error can come from that field alone.
  // The bytes c2 9b are valid UTF-8 for a control character, and c0 af is an overlong slash, which
  // is not UTF-8.
  const struct {
    std::vector<Field> fields;
    const char* error;
  } cases[] = {
      {fields(0, 0, "a", "", ""), "id: 0 is no ID"},
      {fields(1, -1, "a", "", ""), "n: -1 is outside 0 to 10"},
      {fields(1, 11, "a", "", ""), "n: 11 is outside 0 to 10"},
      {fields(1, 0, "", "", ""), "name: empty"},
      {fields(1, 0, "123456789", "", ""), "name: 9 bytes, over the bound of 8"},
      {fields(1, 0, "a/b", "", ""), "name: not a name (a control character, a slash or not UTF-8)"},
      {fields(1, 0, "a\\b", "", ""), "name: not a name (a control character, a slash or not UTF-8)"},
      {fields(1, 0, "..", "", ""), "name: not a name (a control character, a slash or not UTF-8)"},
      {fields(1, 0, "a\x1b[", "", ""), "name: not a name (a control character, a slash or not UTF-8)"},
      {fields(1, 0, "a\xc2\x9b", "", ""), "name: not a name (a control character, a slash or not UTF-8)"},
      {fields(1, 0, "\xc0\xaf", "", ""), "name: not a name (a control character, a slash or not UTF-8)"},
      {fields(1, 0, "a", std::string("A\0", 2), ""), "pem: a byte that PEM does not hold"},
      {fields(1, 0, "a", "\xc3\xa9", ""), "pem: a byte that PEM does not hold"},
      {fields(1, 0, "a", std::string(17, 'A'), ""), "pem: 17 bytes, over the bound of 16"},
      {fields(1, 0, "a", "", std::string("a\0", 2)), "line: a NUL or a byte not UTF-8"},
      {fields(1, 0, "a", "", "\xff"), "line: a NUL or a byte not UTF-8"},
      {fields(1, 0, "a", "", "1234567"), "line: 7 bytes, over the bound of 6"},
      {{Field::Text("1"), Field::Int(0), Field::Text("a"), Field::Text(""), Field::Text("")},
       "id: a text where an integer belongs"},
      {{Field::Int(1), Field::Int(0), Field::Int(3), Field::Text(""), Field::Text("")},
       "name: an integer where a text belongs"},
      {{Field::Int(1)}, "1 fields where 5 belong"},
  };
  for (const auto& c : cases) {
    auto r = Check(c.fields, rules);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace quendril::privsep

/*
 * Checks both directions of the JSON code, with small records and with the program's own task and
 * certificate types. For writing, AppendString adds one string literal, Marshal writes a record or
 * map, and ForTerminal escapes a finished text further for display. For reading, ReadRecord and
 * ReadOne pull bytes from a Source through Fill and stop after the first value, while ParseWhole
 * takes a complete text and refuses anything but white space after the value. Decode then turns a
 * parsed Value into a record.
 */
#include "app/json/json.hpp"

#include <gtest/gtest.h>

#include <map>

#include "app/certificates/types.hpp"
#include "app/task/types.hpp"

namespace quendril::json {
namespace {

using certificates::Certificate;
using task::Report;
using task::Response;
using task::TaskResponse;

TEST(JsonWriteTest, Strings) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The text with a NUL is built with its length, since construction from a plain C string would
  // stop before the NUL and the case would test nothing.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x9A\x80", "\"caf\xC3\xA9 \xF0\x9F\x9A\x80\""},
      {"bad\xFF\xC3", R"("bad\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},         // a real U+FFFD stays as it is
      {std::string("nul\0", 4), R"("nul\u0000")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Printed to a terminal, a JSON text keeps the characters that could drive it
// or reorder what follows in escapes; parsed, it gives the same values.
TEST(JsonWriteTest, ForTerminalEscapesWhatTheWriterLeavesRaw) {
  struct Case {
    std::string in;
    std::string want;  // the string literal after ForTerminal
  };
  // U+009B and U+0085 are control characters above ASCII, and U+009B alone can start a terminal
  // sequence just as ESC [ does. The embedding and override marks U+202A, U+202E, U+2066 and
  // U+2069 are escaped too, whereas U+200F, accented letters and emoji stay. The first literal is
  // split because a hex escape would otherwise take the digits 31 as its own.
  const Case cases[] = {
      {"DEL\x7f", R"("DEL\u007f")"},
      {"\xc2\x9b"
       "31m\xc2\x85",
       R"("\u009b31m\u0085")"},
      {"\x1b]0;t\x07\x1b[2J", R"("\u001b]0;t\u0007\u001b[2J")"},
      {"a\u202eb\u2066c\u2069d\u202ae", R"("a\u202eb\u2066c\u2069d\u202ae")"},
      {"\u2028", R"("\u2028")"},
      {"tab\there", R"("tab\there")"},
      {"caf\xC3\xA9 \xF0\x9F\x9A\x80 \u200f", "\"caf\xC3\xA9 \xF0\x9F\x9A\x80 \u200f\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string literal;
    AppendString(literal, c.in);
    const std::string shown = ForTerminal(literal);
    EXPECT_EQ(shown, c.want);
    auto back = ParseWhole(shown);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->text, c.in);
  }
}

// Shows which members are left out when unset and which are written regardless: an empty report
// still appears as {}, and an installation result keeps an empty message and a duration of 0.
TEST(JsonWriteTest, Records) {
  TaskResponse empty{"failed", {}};
  EXPECT_EQ(Marshal(empty), R"({"status":"failed","report":{}})");

  TaskResponse onlyError{"failed", {}};
  onlyError.Report.Error = "unsupported task type: x<y&z";
  EXPECT_EQ(Marshal(onlyError),
            R"({"status":"failed","report":{"error":"unsupported task type: x\u003cy\u0026z"}})");

  TaskResponse csr{"completed", {}};
  csr.Report.CSRResult = task::CSRResult{1234};
  EXPECT_EQ(Marshal(csr), R"({"status":"completed","report":{"csr_result":{"duration_ms":1234}}})");

  TaskResponse installs{"completed", {}};
  // Presence decides here, not content: a summary that is set but all zero is written with its
  // four zeros, while in the records above an unset one leaves no key.
  installs.Report.Summary = task::Summary{};
  installs.Report.InstallationsResults = {{"web-1", "apache", 12, ""},
                                          {"x", "nginx", 0, "Unknown installer type: nginx"}};
  EXPECT_EQ(Marshal(installs),
            R"({"status":"completed","report":{"summary":{"total":0,"success":0,"failed":0,"duration_ms":0},)"
            R"("installations_results":[{"id":"web-1","type":"apache","duration_ms":12,"message":""},)"
            R"({"id":"x","type":"nginx","duration_ms":0,"message":"Unknown installer type: nginx"}]}})");
}

// A record with truth values, written always or only when true.
struct Flags {
  bool Always = false;
  bool WhenSet = false;

  // One list of keys serves both writing and reading. OmitEmpty drops a false value when writing;
  // when reading, the key is accepted like the other.
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("always", s.Always);
    v("when_set", s.WhenSet, OmitEmpty);
  }
};

TEST(JsonWriteTest, TruthValuesBothWays) {
  EXPECT_EQ(Marshal(Flags{}), R"({"always":false})");
  EXPECT_EQ(Marshal(Flags{true, true}), R"({"always":true,"when_set":true})");

  // A null leaves the field at its default, here false, and is no error.
  auto read = ParseWhole(R"({"always":true,"when_set":null})");
  ASSERT_TRUE(read);
  auto flags = Decode<Flags>(*read);
  ASSERT_TRUE(flags) << flags.error().Message();
  EXPECT_TRUE(flags->Always);
  EXPECT_FALSE(flags->WhenSet);
  // Nothing is converted to a truth value: the number 1 and the text "true" are both refused.
  for (const char* wrong : {R"({"always":1})", R"({"always":"true"})"}) {
    auto v = ParseWhole(wrong);
    ASSERT_TRUE(v);
    EXPECT_FALSE(Decode<Flags>(*v)) << wrong;
  }
}

TEST(JsonWriteTest, MapsInKeyOrder) {
  std::map<std::string, std::string> csr{{"csr", "-----BEGIN-----\nAB\n-----END-----\n"}};
  EXPECT_EQ(Marshal(csr), R"({"csr":"-----BEGIN-----\nAB\n-----END-----\n"})");
  // Keys come out in byte order, so capital B (0x42) stands before a (0x61).
  std::map<std::string, std::string> several{{"b", "2"}, {"a", "1"}, {"B", "0"}};
  EXPECT_EQ(Marshal(several), R"({"B":"0","a":"1","b":"2"})");
}

// Hands out the text one byte at a time and fails the test if asked for more
// after `limit` bytes: the reader must stop at the end of the first value.
class TrickleSource : public Source {
 public:
  // With a limit equal to the length of the first value, the last byte of that value is the last
  // one the reader may ask for.
  TrickleSource(std::string text, size_t limit) : text_(std::move(text)), limit_(limit) {}
  Result<std::string_view> Fill() override {
    // Tested before the end of the text, so that asking too far is reported even where more text
    // follows. The error also ends the read, so the reader does not go on asking.
    if (pos_ >= limit_) {
      ADD_FAILURE() << "reader asked for bytes beyond the first value";
      return Fail(Error("stalled"));
    }
    // An empty view is how a source says that its input has ended.
    if (pos_ >= text_.size()) return std::string_view();
    return std::string_view(text_).substr(pos_++, 1);
  }

 private:
  std::string text_;
  size_t limit_;
  size_t pos_ = 0;
};

// Hands the text out in chunks of `chunk` bytes and reports what is still to
// come as told: exactly, not at all, too little, or far too much.
class ChunkSource : public Source {
 public:
  enum class Tells { Exact, Nothing, TooLittle, TooMuch };
  // Keeps only a view, so the text must outlive the source.
  ChunkSource(std::string_view text, size_t chunk, Tells tells) : text_(text), chunk_(chunk), tells_(tells) {}
  Result<std::string_view> Fill() override {
    // At the end of the text substr gives an empty view rather than throwing, which is again the
    // sign for the end.
    std::string_view out = text_.substr(pos_, chunk_);
    pos_ += out.size();
    return out;
  }
  std::optional<size_t> Remaining() const override {
    const size_t rest = text_.size() - pos_;
    switch (tells_) {
      case Tells::Exact:
        return rest;
      case Tells::Nothing:
        return std::nullopt;
      case Tells::TooLittle:
        // Too small a figure makes a reader that sized its buffer by it grow that buffer in the
        // middle of a long text.
        return rest / 3;
      case Tells::TooMuch:
        // Claims 1 GiB more than there is, so a reader that waited for that many bytes, or took
        // the figure for the real length, would fail.
        return rest + (size_t{1} << 30);
    }
    return std::nullopt;
  }

 private:
  std::string_view text_;
  size_t chunk_;
  Tells tells_;
  size_t pos_ = 0;
};

// Long texts (the certificate files) decode the same whatever the source says
// of the rest of the stream: what it says sizes them, never decides them.
TEST(JsonReadTest, LongTextsWhateverTheSourceSaysOfItsRest) {
  // Just over 3 MiB of lines that each carry their own offset, so a chunk lost, repeated or out of
  // place changes the text and cannot go unnoticed.
  std::string cert;
  while (cert.size() < (3u << 20)) cert += "MIIB" + std::to_string(cert.size()) + "\n";
  const std::string chain = std::string(1u << 20, 'c') + "\xC3\xA9\xFF";
  std::string text = R"({"id":5,"files":{"cert":)";
  AppendString(text, cert);
  text += R"(,"chain":)";
  AppendString(text, chain);
  text += R"(,"privkey":"k"}} and what follows)";
  const std::string chainRead = std::string(1u << 20, 'c') + "\xC3\xA9\xEF\xBF\xBD";
  using Tells = ChunkSource::Tells;
  for (Tells tells : {Tells::Exact, Tells::Nothing, Tells::TooLittle, Tells::TooMuch}) {
    // Chunks of 4093 bytes move their borders to ever different places within lines and escapes;
    // the last size delivers everything at once, including the text after the record, which must
    // be left alone.
    for (size_t chunk : {size_t{4093}, size_t{16} << 10, text.size()}) {
      SCOPED_TRACE(::testing::Message() << "tells " << static_cast<int>(tells) << ", chunks of " << chunk);
      ChunkSource src(text, chunk, tells);
      auto r = ReadRecord<Certificate>(src);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->ID, 5);
      // Compared as a truth value so that a failure does not print megabytes of text.
      EXPECT_TRUE(r->Files.Cert == cert);
      EXPECT_TRUE(r->Files.Chain == chainRead);
      EXPECT_EQ(r->Files.PrivateKey, "k");
    }
  }
}

// Decoding from a value that is kept leaves it whole for the next decoding.
TEST(JsonReadTest, AKeptValueDecodesAgain) {
  auto v = ParseWhole(R"({"id":3,"common_name":"a.example","files":{"cert":"C"}})");
  ASSERT_TRUE(v) << v.error().Message();
  // Decoding through a const reference has to copy the strings. Were they moved out, the second
  // round would find them empty.
  const Value& kept = *v;
  for (int i = 0; i < 2; ++i) {
    auto r = Decode<Certificate>(kept);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->CommonName, "a.example");
    EXPECT_EQ(r->Files.Cert, "C");
  }
}

TEST(JsonReadTest, OneValueThenNothingMoreIsRead) {
  std::string first = R"({"task":{"id":7,"certificate_id":3,"task_type":"CERT_INSTALL"}})";
  // The text after the record is not valid JSON, so either parsing it or merely asking for it
  // makes the test fail.
  TrickleSource src(first + "{garbage that would block", first.size());
  auto r = ReadRecord<Response>(src);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->Task);
  EXPECT_EQ(r->Task->ID, 7);
  EXPECT_EQ(r->Task->CertificateID, 3);
  EXPECT_EQ(r->Task->TaskType, "CERT_INSTALL");
}

TEST(JsonReadTest, Responses) {
  struct Case {
    std::string body;
    bool ok;
    bool hasTask;
    int64_t id;
  };
  // A missing task, a null task and a bare null all mean that there is no task. Keys match in any
  // case, and of repeated keys the last one counts, even when an earlier one matches exactly.
  // Integers must be written as plain integers: 1e3 is refused although its value is whole, and
  // 9223372036854775808 is one more than 64 signed bits can hold.
  const Case cases[] = {
      {"{}", true, false, 0},
      {R"({"task":null})", true, false, 0},
      {"null", true, false, 0},
      {R"( {"task":{"id":42}} trailing)", true, true, 42},
      {R"({"TASK":{"ID":5}})", true, true, 5},         // case-insensitive keys
      {R"({"task":{"id":1,"id":2}})", true, true, 2},  // later duplicate wins
      {R"({"task":{"id":1,"Id":2}})", true, true, 2},  // exact key first, later still wins
      {R"({"task":{"id":9223372036854775807}})", true, true, INT64_MAX},
      {R"({"task":{"id":-9223372036854775808}})", true, true, INT64_MIN},
      {R"({"task":{"id":null,"priority":null}})", true, true, 0},
      {R"({"task":{"id":"42"}})", false, false, 0},  // string for integer
      {R"({"task":{"id":1.5}})", false, false, 0},
      {R"({"task":{"id":1e3}})", false, false, 0},
      {R"({"task":{"id":9223372036854775808}})", false, false, 0},  // beyond 64 bits
      {R"({"task":{"task_type":5}})", false, false, 0},             // number for text
      {R"({"task":[1]})", false, false, 0},                         // array for record
      {R"({"task":"x"})", false, false, 0},
      {R"({"task":{"id":true}})", false, false, 0},
      {"", false, false, 0},
      {"   ", false, false, 0},
      {R"({"task":{"id":4)", false, false, 0},
      {"[", false, false, 0},
      {"{'a':1}", false, false, 0},
  };
  for (const auto& c : cases) {
    StringSource src(c.body);
    auto r = ReadRecord<Response>(src);
    ASSERT_EQ(r.has_value(), c.ok) << c.body << (r ? "" : " -> " + r.error().Message());
    if (!r) continue;
    ASSERT_EQ(r->Task.has_value(), c.hasTask) << c.body;
    if (c.hasTask) {
      EXPECT_EQ(r->Task->ID, c.id) << c.body;
    }
  }
}

// Three different ends: "EOF" when the source held no value at all, "unexpected EOF" when it
// stopped inside one, and ParseWhole's own wording for an empty text. A caller can thus tell an
// empty body from one cut short.
TEST(JsonReadTest, EndOfInputErrors) {
  StringSource empty("");
  EXPECT_EQ(ReadOne(empty).error().Message(), "EOF");
  StringSource cut(R"({"id":)");
  EXPECT_EQ(ReadOne(cut).error().Message(), "unexpected EOF");
  EXPECT_EQ(ParseWhole("").error().Message(), "unexpected end of JSON input");
}

TEST(JsonReadTest, Certificate) {
  // The key "extra" with its nested object belongs to no field of the record; it has to be skipped
  // without disturbing the fields after it.
  StringSource src(R"({"id":12,"status":"ISSUED","common_name":"a\/b\u00e9\ud83d\ude80","extra":{"x":[1,2]},)"
                   R"("cert_expiry_date_timestamp":"2027-01-01","cert_expiry_days":30,)"
                   R"("files":{"cert":"C\nD","privkey":"K","certPFX":"P"}})");
  auto r = ReadRecord<Certificate>(src);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ID, 12);
  // The pair d83d de80 joins into one character: 0x3D shifted left by 10 bits is 0xF400, plus
  // 0x280 and 0x10000 makes U+1F680, which is F0 9F 9A 80 in UTF-8.
  EXPECT_EQ(r->CommonName, "a/b\xC3\xA9\xF0\x9F\x9A\x80");
  EXPECT_EQ(r->CertExpiryDate, "2027-01-01");
  EXPECT_EQ(r->CertExpiryDays, 30);
  EXPECT_EQ(r->Files.Cert, "C\nD");
  EXPECT_EQ(r->Files.CertPFX, "P");
  EXPECT_EQ(r->Files.PrivateKey, "K");

  // The expiry date is a text field, so a number there fails the whole record instead of being
  // converted.
  StringSource numeric(R"({"id":1,"cert_expiry_date_timestamp":1700000000})");
  EXPECT_FALSE(ReadRecord<Certificate>(numeric));
}

// Whatever arrives, the parsed text is valid UTF-8, with U+FFFD in place of what cannot be
// decoded. In raw input each bad byte is replaced on its own: C0 80 gives two, E2 82 two and F4 90
// 80 80 four. A lone surrogate escape gives one, and the escape after it is still decoded for
// itself.
TEST(JsonReadTest, StringsBecomeValidUTF8) {
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {"\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},    // lone high surrogate
      {R"("\udc00")", "\xEF\xBF\xBD"},      // lone low surrogate
      {R"("\ud800\n")", "\xEF\xBF\xBD\n"},  // lone surrogate then another escape
      {R"("\ud800\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\u0041\u00e9")", "A\xC3\xA9"},
      {R"("\ud83d\ude80")", "\xF0\x9F\x9A\x80"},  // a surrogate pair is one character
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},                                      // a high one, then no low one
      {"\"\xC0\x80|\xE2\x82|\xF4\x90\x80\x80\"",  // overlong, cut short, past U+10FFFF
       "\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto v = ParseWhole(c.json);
    ASSERT_TRUE(v) << c.json << ": " << v.error().Message();
    EXPECT_EQ(v->text, c.want) << c.json;
  }
}

// After a high surrogate the parser has to look at the next escape for the low half. If that
// escape is not valid, the error must still come out rather than be covered by the replacement
// character.
TEST(JsonReadTest, BadEscapeAfterALoneSurrogateIsAnError) {
  auto v = ParseWhole(R"("\ud800\q")");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "invalid character 'q' in string escape code");
}

TEST(JsonReadTest, ParseWholeRejectsTrailingData) {
  EXPECT_TRUE(ParseWhole(" [ {\"a\":1} ] \n"));
  EXPECT_FALSE(ParseWhole("[] []"));
  EXPECT_FALSE(ParseWhole("{} x"));
}

// The message shows that the depth bound is met before the text runs out; otherwise the error
// would be about the missing end. Without a bound, a parser that calls itself for each level could
// exhaust the stack on such input.
TEST(JsonReadTest, DeepNestingFailsCleanly) {
  std::string deep(100000, '[');
  auto r = ParseWhole(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "exceeded max depth");
}

}  // namespace
}  // namespace quendril::json

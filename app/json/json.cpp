#include "app/json/json.hpp"

#include <cctype>
#include <charconv>

#include "app/utils/print/print.hpp"
#include "app/utils/utf8/utf8.hpp"

namespace quendril::json {
namespace {

// Hostile answers must not be able to exhaust the stack; no record of the
// protocol nests deeper than a handful of levels.
constexpr int kMaxDepth = 1000;

// Strings longer than this (certificate files) are sized from what the stream
// says can still come.
constexpr size_t kSizeOnceAbove = size_t{1} << 20;

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Replaces every byte that is not part of a valid UTF-8 sequence with U+FFFD.
// Valid text, the common case, is handed back as it is, without a copy.
std::string ToValidUTF8(std::string s) {
  std::string_view rest = s;
  while (!rest.empty()) {
    // ASCII, most of any text the agent reads, needs no decoding.
    if (static_cast<unsigned char>(rest[0]) < 0x80) {
      rest.remove_prefix(1);
      continue;
    }
    const utf8::Rune r = utf8::Decode(rest);
    if (r.value == utf8::kInvalid) break;
    rest.remove_prefix(r.width);
  }
  if (rest.empty()) return s;
  std::string out;
  out.reserve(s.size() + 8);
  out.append(s, 0, s.size() - rest.size());
  while (!rest.empty()) {
    const utf8::Rune r = utf8::Decode(rest);
    if (r.value == utf8::kInvalid) {
      out += kReplacement;
    } else {
      out.append(rest.substr(0, r.width));
    }
    rest.remove_prefix(r.width);
  }
  return out;
}

std::string Quoted(int c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  return fmt::format("'\\x{:02x}'", c);
}

// Pulls bytes from a Source one chunk at a time, never asking for more than it
// needs to finish the value at hand.
class Parser {
 public:
  Parser(Source& source, bool streamed) : source_(source), streamed_(streamed) {}

  Result<Value> Top() {
    auto c = SkipSpace();
    if (!c) return Fail(c.error());
    if (*c < 0) return Fail(Error(streamed_ ? "EOF" : "unexpected end of JSON input"));
    return ParseValue(0);
  }

  // For whole-text parsing: anything but white space after the value is an error.
  Result<void> ExpectEnd() {
    auto c = SkipSpace();
    if (!c) return Fail(c.error());
    if (*c >= 0) return Fail(Error("invalid character " + Quoted(*c) + " after top-level value"));
    return {};
  }

 private:
  // -1 at the end of the stream.
  Result<int> Peek() {
    while (pos_ >= chunk_.size()) {
      if (ended_) return -1;
      auto next = source_.Fill();
      if (!next) return Fail(next.error());
      chunk_ = *next;
      pos_ = 0;
      if (chunk_.empty()) {
        ended_ = true;
        return -1;
      }
    }
    return static_cast<unsigned char>(chunk_[pos_]);
  }
  void Advance() { ++pos_; }

  Result<int> SkipSpace() {
    for (;;) {
      auto c = Peek();
      if (!c || *c < 0) return c;
      if (*c != ' ' && *c != '\t' && *c != '\n' && *c != '\r') return c;
      Advance();
    }
  }

  Error Unexpected(int c, std::string_view context) {
    if (c < 0) return Error(streamed_ ? "unexpected EOF" : "unexpected end of JSON input");
    return Error("invalid character " + Quoted(c) + " " + std::string(context));
  }

  Result<Value> ParseValue(int depth) {
    if (depth > kMaxDepth) return Fail(Error("exceeded max depth"));
    auto c = SkipSpace();
    if (!c) return Fail(c.error());
    switch (*c) {
      case '{':
        return ParseObject(depth);
      case '[':
        return ParseArray(depth);
      case '"': {
        Value v;
        v.kind = Value::Kind::String;
        auto s = ParseString();
        if (!s) return Fail(s.error());
        v.text = std::move(*s);
        return v;
      }
      case 't':
        return ParseLiteral("true", Value::Kind::Bool, true);
      case 'f':
        return ParseLiteral("false", Value::Kind::Bool, false);
      case 'n':
        return ParseLiteral("null", Value::Kind::Null, false);
      default:
        if (*c == '-' || (*c >= '0' && *c <= '9')) return ParseNumber();
        return Fail(Unexpected(*c, "looking for beginning of value"));
    }
  }

  Result<Value> ParseLiteral(std::string_view word, Value::Kind kind, bool b) {
    for (char expected : word) {
      auto c = Peek();
      if (!c) return Fail(c.error());
      if (*c != static_cast<unsigned char>(expected)) {
        return Fail(Unexpected(*c, fmt::format("in literal {} (expecting '{}')", word, expected)));
      }
      Advance();
    }
    Value v;
    v.kind = kind;
    v.boolean = b;
    return v;
  }

  Result<Value> ParseNumber() {
    Value v;
    v.kind = Value::Kind::Number;
    auto take = [&]() -> Result<int> {
      auto c = Peek();
      if (c && *c >= 0) {
        v.text += static_cast<char>(*c);
        Advance();
      }
      return c;
    };
    auto digits = [&](std::string_view what) -> Result<void> {
      auto c = Peek();
      if (!c) return Fail(c.error());
      if (*c < '0' || *c > '9') return Fail(Unexpected(*c, what));
      while (true) {
        c = Peek();
        if (!c) return Fail(c.error());
        if (*c < '0' || *c > '9') return {};
        take();
      }
    };
    auto c = Peek();
    if (!c) return Fail(c.error());
    if (*c == '-') take();
    c = Peek();
    if (!c) return Fail(c.error());
    if (*c == '0') {
      take();
    } else {
      auto r = digits("in numeric literal");
      if (!r) return Fail(r.error());
    }
    c = Peek();
    if (!c) return Fail(c.error());
    if (*c == '.') {
      take();
      auto r = digits("after decimal point in numeric literal");
      if (!r) return Fail(r.error());
      c = Peek();
      if (!c) return Fail(c.error());
    }
    if (*c == 'e' || *c == 'E') {
      take();
      c = Peek();
      if (!c) return Fail(c.error());
      if (*c == '+' || *c == '-') take();
      auto r = digits("in exponent of numeric literal");
      if (!r) return Fail(r.error());
    }
    return v;
  }

  Result<uint32_t> ParseHex4() {
    uint32_t r = 0;
    for (int i = 0; i < 4; ++i) {
      auto c = Peek();
      if (!c) return Fail(c.error());
      int d;
      if (*c >= '0' && *c <= '9') {
        d = *c - '0';
      } else if (*c >= 'a' && *c <= 'f') {
        d = *c - 'a' + 10;
      } else if (*c >= 'A' && *c <= 'F') {
        d = *c - 'A' + 10;
      } else {
        return Fail(Unexpected(*c, "in \\u hexadecimal character escape"));
      }
      r = r * 16 + static_cast<uint32_t>(d);
      Advance();
    }
    return r;
  }

  Result<std::string> ParseString() {
    Advance();  // opening quote
    std::string out;
    for (;;) {
      // Copy the plain run of the current chunk in one go.
      size_t start = pos_;
      while (pos_ < chunk_.size()) {
        unsigned char ch = static_cast<unsigned char>(chunk_[pos_]);
        if (ch == '"' || ch == '\\' || ch < 0x20) break;
        ++pos_;
      }
      Grow(out, pos_ - start, start);
      out.append(chunk_.substr(start, pos_ - start));
      auto c = Peek();
      if (!c) return Fail(c.error());
      if (*c < 0) return Fail(Unexpected(*c, ""));
      if (*c == '"') {
        Advance();
        return ToValidUTF8(std::move(out));
      }
      if (*c < 0x20) return Fail(Unexpected(*c, "in string literal"));
      if (*c != '\\') continue;  // chunk boundary inside a plain run
      Advance();
      if (auto escape = ParseEscape(out); !escape) return Fail(escape.error());
    }
  }

  // The escape after a backslash.
  Result<void> ParseEscape(std::string& out) {
    auto c = Peek();
    if (!c) return Fail(c.error());
    if (SimpleEscape(*c, out)) {
      Advance();
      return {};
    }
    if (*c != 'u') return Fail(Unexpected(*c, "in string escape code"));
    Advance();
    auto rune = ParseHex4();
    if (!rune) return Fail(rune.error());
    if (IsHighSurrogate(*rune)) return ParseAfterHighSurrogate(*rune, out);
    if (IsLowSurrogate(*rune)) {
      out += kReplacement;
    } else {
      utf8::Append(out, *rune);
    }
    return {};
  }

  // A high surrogate is only a character together with a low one escaped right
  // after it; alone it stands for U+FFFD.
  Result<void> ParseAfterHighSurrogate(uint32_t high, std::string& out) {
    auto c = Peek();
    if (!c) return Fail(c.error());
    if (*c != '\\') {
      out += kReplacement;
      return {};
    }
    Advance();
    c = Peek();
    if (!c) return Fail(c.error());
    if (*c != 'u') {
      // A lone surrogate followed by another escape.
      out += kReplacement;
      if (!SimpleEscape(*c, out)) return Fail(Unexpected(*c, "in string escape code"));
      Advance();
      return {};
    }
    Advance();
    auto low = ParseHex4();
    if (!low) return Fail(low.error());
    if (IsLowSurrogate(*low)) {
      utf8::Append(out, 0x10000 + ((high - 0xD800) << 10) + (*low - 0xDC00));
      return {};
    }
    out += kReplacement;
    // A second high surrogate is not paired with what follows it either.
    if (IsHighSurrogate(*low)) {
      out += kReplacement;
    } else {
      utf8::Append(out, *low);
    }
    return {};
  }

  static bool IsHighSurrogate(uint32_t r) { return r >= 0xD800 && r < 0xDC00; }
  static bool IsLowSurrogate(uint32_t r) { return r >= 0xDC00 && r < 0xE000; }

  // A string that outgrows kSizeOnceAbove is given room for all that the
  // stream can still bring, once, rather than doubling: each doubling holds the
  // old and the new copy at the same moment. Room that is never written costs
  // no memory.
  void Grow(std::string& out, size_t adding, size_t from) {
    const size_t need = out.size() + adding;
    if (need <= out.capacity() || need <= kSizeOnceAbove) return;
    if (auto rest = source_.Remaining()) out.reserve(out.size() + (chunk_.size() - from) + *rest);
  }

  static bool SimpleEscape(int c, std::string& out) {
    switch (c) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      default:
        return false;
    }
  }

  Result<Value> ParseArray(int depth) {
    Advance();
    Value v;
    v.kind = Value::Kind::Array;
    auto c = SkipSpace();
    if (!c) return Fail(c.error());
    if (*c == ']') {
      Advance();
      return v;
    }
    for (;;) {
      auto item = ParseValue(depth + 1);
      if (!item) return Fail(item.error());
      v.items.push_back(std::move(*item));
      c = SkipSpace();
      if (!c) return Fail(c.error());
      if (*c == ',') {
        Advance();
        continue;
      }
      if (*c == ']') {
        Advance();
        return v;
      }
      return Fail(Unexpected(*c, "after array element"));
    }
  }

  Result<Value> ParseObject(int depth) {
    Advance();
    Value v;
    v.kind = Value::Kind::Object;
    auto c = SkipSpace();
    if (!c) return Fail(c.error());
    if (*c == '}') {
      Advance();
      return v;
    }
    for (;;) {
      c = SkipSpace();
      if (!c) return Fail(c.error());
      if (*c != '"') return Fail(Unexpected(*c, "looking for beginning of object key string"));
      auto key = ParseString();
      if (!key) return Fail(key.error());
      c = SkipSpace();
      if (!c) return Fail(c.error());
      if (*c != ':') return Fail(Unexpected(*c, "after object key"));
      Advance();
      auto member = ParseValue(depth + 1);
      if (!member) return Fail(member.error());
      v.members.push_back(Member{std::move(*key), std::move(*member)});
      c = SkipSpace();
      if (!c) return Fail(c.error());
      if (*c == ',') {
        Advance();
        continue;
      }
      if (*c == '}') {
        Advance();
        return v;
      }
      return Fail(Unexpected(*c, "after object key:value pair"));
    }
  }

  Source& source_;
  bool streamed_;
  std::string_view chunk_;
  size_t pos_ = 0;
  bool ended_ = false;
};

std::string_view KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Number:
      return "number";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Array:
      return "array";
    case Value::Kind::Object:
      return "object";
  }
  return "value";
}

// Folds ASCII letters and the two non-ASCII runes that fold onto them
// (U+017F long s, U+212A Kelvin sign), so that key matching agrees with
// simple case folding for the ASCII keys that records use.
bool FoldEqual(std::string_view key, std::string_view name) {
  size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    unsigned char a = static_cast<unsigned char>(key[i]);
    char b = static_cast<char>(std::tolower(static_cast<unsigned char>(name[j])));
    if (a < 0x80) {
      if (std::tolower(a) != b) return false;
      ++i;
    } else if (key.substr(i, 2) == "\xC5\xBF" && b == 's') {
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA" && b == 'k') {
      i += 3;
    } else {
      return false;
    }
    ++j;
  }
  return i == key.size() && j == name.size();
}

}  // namespace

Result<Value> ReadOne(Source& source) {
  Parser p(source, true);
  return p.Top();
}

Result<Value> ParseWhole(std::string_view text) {
  StringSource src(text);
  Parser p(src, false);
  auto v = p.Top();
  if (!v) return v;
  auto end = p.ExpectEnd();
  if (!end) return Fail(end.error());
  return v;
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::Decode(s.substr(i));
    if (r.value == utf8::kInvalid) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out += s.substr(i, r.width);
    }
    i += r.width;
  }
  out += '"';
}

std::string ForTerminal(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  while (!json.empty()) {
    const utf8::Rune r = utf8::Decode(json);
    // The writer escapes C0 controls in strings, and those outside are white
    // space. Outside strings a JSON text holds ASCII alone, so any character
    // from DEL on lies in a string, where an escape stands for it.
    if (r.value != utf8::kInvalid && r.value >= 0x7f && !EscapeOf(r.value).empty()) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.value));
    } else {
      out.append(json.substr(0, r.width));
    }
    json.remove_prefix(r.width);
  }
  return out;
}

namespace detail {

bool KeyMatches(std::string_view key, std::string_view name) { return FoldEqual(key, name); }

Error KindError(const Value& v, std::string_view expected, std::string_view field) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(v.kind),
                           field.empty() ? "(root)" : field, expected));
}

Result<int64_t> ToInt64(const Value& v, std::string_view field) {
  if (v.kind != Value::Kind::Number) return Fail(KindError(v, "int64", field));
  const std::string& t = v.text;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) {
    return Fail(Error(fmt::format("json: cannot unmarshal number {} into field {} of type int64", t, field)));
  }
  return n;
}

Result<std::string> TakeText(Value& v, std::string_view field) {
  if (v.kind != Value::Kind::String) return Fail(KindError(v, "string", field));
  return std::move(v.text);
}

}  // namespace detail
}  // namespace quendril::json

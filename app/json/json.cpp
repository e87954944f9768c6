#include "app/json/json.hpp"

#include <cctype>
#include <charconv>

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

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not
// start one (overlong forms, surrogates and values past U+10FFFF are invalid).
size_t ValidRuneLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return n;
}

// Replaces every byte that is not part of a valid UTF-8 sequence with U+FFFD.
// Valid text, the common case, is handed back as it is, without a copy.
std::string ToValidUTF8(std::string s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = ValidRuneLength(s, i);
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return s;
  std::string out;
  out.reserve(s.size() + 8);
  out.append(s, 0, i);
  while (i < s.size()) {
    size_t n = ValidRuneLength(s, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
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
      c = Peek();
      if (!c) return Fail(c.error());
      if (SimpleEscape(*c, out)) {
        Advance();
        continue;
      }
      switch (*c) {
        case 'u': {
          Advance();
          auto r = ParseHex4();
          if (!r) return Fail(r.error());
          uint32_t rune = *r;
          if (rune >= 0xD800 && rune < 0xDC00) {
            // A high surrogate is only a character together with a low one.
            auto n1 = Peek();
            if (!n1) return Fail(n1.error());
            if (*n1 == '\\') {
              Advance();
              auto n2 = Peek();
              if (!n2) return Fail(n2.error());
              if (*n2 == 'u') {
                Advance();
                auto lo = ParseHex4();
                if (!lo) return Fail(lo.error());
                if (*lo >= 0xDC00 && *lo < 0xE000) {
                  AppendRune(out, 0x10000 + ((rune - 0xD800) << 10) + (*lo - 0xDC00));
                } else {
                  out += kReplacement;
                  if (*lo >= 0xD800 && *lo < 0xDC00) {
                    out += kReplacement;  // a second lone high surrogate
                  } else {
                    AppendRune(out, *lo);
                  }
                }
                continue;
              }
              // A lone surrogate followed by another escape.
              out += kReplacement;
              if (!SimpleEscape(*n2, out)) return Fail(Unexpected(*n2, "in string escape code"));
              Advance();
              continue;
            }
            out += kReplacement;
            continue;
          }
          if (rune >= 0xDC00 && rune < 0xE000) {
            out += kReplacement;
          } else {
            AppendRune(out, rune);
          }
          continue;
        }
        default:
          return Fail(Unexpected(*c, "in string escape code"));
      }
    }
  }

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
    size_t n = ValidRuneLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view rune = s.substr(i, n);
    if (rune == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (rune == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += rune;
    }
    i += n;
  }
  out += '"';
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

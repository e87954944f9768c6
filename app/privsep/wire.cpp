/*
 * Turns messages into bytes and back, then judges their fields in a separate step. On the way out,
 * Framed puts a length before what Encode builds; on the way in, ReadFrame yields a body, Decode
 * parses its form, and Check holds the fields against a list of rules. Decode lets through any op
 * and any well-formed field value, so values need Check before use. The functions share no state,
 * and bad input comes back as a failed Result.
 */
#include "app/privsep/wire.hpp"

#include <fmt/format.h>

#include "app/utils/utf8/utf8.hpp"

namespace quendril::privsep {
namespace {

constexpr size_t kHead = 4;

// Shifting, rather than copying memory, gives the same bytes on any host: 258 becomes 02 01 00 00.
void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Takes at most 8 bytes, since a shift by 64 is undefined; the callers pass 4 or 8. The cast makes
// the byte 0xff count as 255 where char is signed.
uint64_t getLE(std::string_view bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes.size(); ++i) v |= uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  return v;
}

// Decode casts to the enum after these two tests, so a new Kind or Status needs its range widened
// here.
bool knownKind(uint8_t k) { return k >= 1 && k <= 4; }
bool knownStatus(uint8_t s) { return s <= 2; }

// Whether `text` is UTF-8 throughout and has no character that `refused` refuses.
bool cleanUTF8(std::string_view text, bool (*refused)(char32_t)) {
  // Empty text passes, which is why the Name shape tests for emptiness itself.
  while (!text.empty()) {
    const utf8::Rune r = utf8::Decode(text);
    if (r.value == utf8::kInvalid || refused(r.value)) return false;
    text.remove_prefix(r.width);
  }
  return true;
}

// Compares code points, not bytes: U+00C0 is encoded as C3 80 and passes, while the code point
// U+0080 is refused.
bool control(char32_t c) { return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0); }
bool nameRefuses(char32_t c) { return control(c) || c == '/' || c == '\\'; }
bool lineRefuses(char32_t c) { return c == 0; }

// Bytes from 0x80 up fail whether char is signed (below 0x20) or unsigned (above 0x7e).
bool pemByte(char c) { return (c >= 0x20 && c < 0x7f) || c == '\n' || c == '\r' || c == '\t'; }

Result<void> checkOne(const Field& f, const FieldRule& rule) {
  const bool wantsInt = rule.shape == Shape::Id || rule.shape == Shape::Count;
  // One comparison catches both mismatches, so below this the shape alone tells which member of
  // the field holds the value.
  if (wantsInt != (f.type == Field::Type::Int)) {
    return Fail(Errorf("{}: {} where {} belongs", rule.name, wantsInt ? "a text" : "an integer",
                       wantsInt ? "an integer" : "a text"));
  }
  switch (rule.shape) {
    // `max` plays no part for an Id.
    case Shape::Id:
      if (f.number < 1) return Fail(Errorf("{}: {} is no ID", rule.name, f.number));
      return {};
    case Shape::Count:
      if (f.number < 0 || f.number > rule.max)
        return Fail(Errorf("{}: {} is outside 0 to {}", rule.name, f.number, rule.max));
      return {};
    default:
      break;
  }
  // Counts bytes, not characters, and runs before the text is scanned. `max` must not be negative
  // here: the cast would turn it into a huge bound.
  if (f.text.size() > static_cast<size_t>(rule.max))
    return Fail(Errorf("{}: {} bytes, over the bound of {}", rule.name, f.text.size(), rule.max));
  switch (rule.shape) {
    case Shape::Name:
      if (f.text.empty()) return Fail(Errorf("{}: empty", rule.name));
      // Only the exact texts are refused; "..." or ".a" is still a name.
      if (f.text == "." || f.text == ".." || !cleanUTF8(f.text, nameRefuses))
        return Fail(Errorf("{}: not a name (a control character, a slash or not UTF-8)", rule.name));
      return {};
    case Shape::Pem:
      for (char c : f.text) {
        if (!pemByte(c)) return Fail(Errorf("{}: a byte that PEM does not hold", rule.name));
      }
      return {};
    case Shape::Line:
      if (!cleanUTF8(f.text, lineRefuses)) return Fail(Errorf("{}: a NUL or a byte not UTF-8", rule.name));
      return {};
    default:
      return {};
  }
}

}  // namespace

// The caller keeps to kMaxFields, as the count goes into one byte unchecked. One Int field of 5
// gives 4 + 1 + 8 = 13 bytes, which Framed turns into 17.
std::string Encode(const Message& m) {
  std::string out;
  out.push_back(static_cast<char>(m.kind));
  out.push_back(static_cast<char>(m.op));
  out.push_back(static_cast<char>(m.status));
  out.push_back(static_cast<char>(m.fields.size()));
  for (const Field& f : m.fields) {
    out.push_back(static_cast<char>(f.type));
    if (f.type == Field::Type::Int) {
      // A negative number survives the trip: -1 goes out as eight 0xff bytes and Decode casts it
      // back.
      putU64(out, static_cast<uint64_t>(f.number));
    } else {
      putU32(out, static_cast<uint32_t>(f.text.size()));
      out += f.text;
    }
  }
  return out;
}

std::string Framed(const Message& m) {
  const std::string body = Encode(m);
  std::string out;
  out.reserve(kHead + body.size());
  putU32(out, static_cast<uint32_t>(body.size()));
  out += body;
  return out;
}

Result<Message> Decode(std::string_view body) {
  if (body.size() < 4) return Fail(Error("a body shorter than its head"));
  const auto kind = static_cast<uint8_t>(body[0]);
  const auto status = static_cast<uint8_t>(body[2]);
  const auto count = static_cast<uint8_t>(body[3]);
  if (!knownKind(kind)) return Fail(Errorf("unknown kind {}", kind));
  if (!knownStatus(status)) return Fail(Errorf("unknown status {}", status));
  if (count > kMaxFields) return Fail(Errorf("{} fields, more than {}", count, kMaxFields));
  Message m{static_cast<Kind>(kind), static_cast<uint8_t>(body[1]), static_cast<Status>(status), {}};
  m.fields.reserve(count);
  std::string_view rest = body.substr(4);
  for (uint8_t i = 0; i < count; ++i) {
    // Guards the read of rest[0]; the messages count fields from 1.
    if (rest.empty()) return Fail(Errorf("field {} missing", i + 1));
    const auto type = static_cast<uint8_t>(rest[0]);
    rest.remove_prefix(1);
    if (type == static_cast<uint8_t>(Field::Type::Int)) {
      if (rest.size() < 8) return Fail(Errorf("field {}: an integer cut short", i + 1));
      m.fields.push_back(Field::Int(static_cast<int64_t>(getLE(rest.substr(0, 8)))));
      rest.remove_prefix(8);
    } else if (type == static_cast<uint8_t>(Field::Type::Text)) {
      if (rest.size() < 4) return Fail(Errorf("field {}: a text length cut short", i + 1));
      const uint64_t len = getLE(rest.substr(0, 4));
      rest.remove_prefix(4);
      // Compares the length with what is left instead of adding it to an offset, so even
      // 0xffffffff cannot wrap round.
      if (len > rest.size())
        return Fail(Errorf("field {}: {} bytes announced, {} left", i + 1, len, rest.size()));
      m.fields.push_back(Field::Text(std::string(rest.substr(0, len))));
      rest.remove_prefix(len);
    } else {
      return Fail(Errorf("field {}: unknown type {}", i + 1, type));
    }
  }
  if (!rest.empty()) return Fail(Errorf("{} bytes after the last field", rest.size()));
  return m;
}

Result<std::string> ReadFrame(const Source& source, uint32_t max) {
  char head[kHead];
  // `true` marks the start of a frame, letting the source tell an orderly close from a frame cut
  // short.
  if (auto r = source(head, true); !r) return Fail(r.error());
  const uint64_t len = getLE(std::string_view(head, kHead));
  if (len == 0) return Fail(Error("an empty frame"));
  if (len > max) return Fail(Errorf("a frame of {} bytes, over the bound of {}", len, max));
  std::string body(len, '\0');
  if (auto r = source(body, false); !r) return Fail(r.error());
  return body;
}

// Rules match fields by position, so their order matters. Equal sizes are settled first, which
// keeps fields[i] in range, and the first broken rule ends the check.
Result<void> Check(std::span<const Field> fields, std::span<const FieldRule> rules) {
  if (fields.size() != rules.size())
    return Fail(Errorf("{} fields where {} belong", fields.size(), rules.size()));
  for (size_t i = 0; i < rules.size(); ++i) {
    if (auto r = checkOne(fields[i], rules[i]); !r) return r;
  }
  return {};
}

}  // namespace quendril::privsep

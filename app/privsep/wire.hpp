#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/utils/error/error.hpp"

// The bytes that cross between the network part and the host part: frames,
// the typed messages they carry, and the rules a message's fields must keep.
// Pure: the channel reads and writes through these, the fuzz harness feeds
// them directly.
//
// A frame is a 4-byte little-endian length, then that many bytes of body.
// A body is four bytes (kind, op, status, field count) then the fields, each a
// type byte and its value: an Int is 8 bytes little-endian, a Text a 4-byte
// little-endian length and its bytes. Nothing may follow the last field.
namespace quendril::privsep {

// The largest body a frame may announce: a certificate's files with their
// chain and key fit many times over. Checked before anything is allocated.
inline constexpr uint32_t kMaxBody = 4u << 20;
inline constexpr size_t kMaxFields = 12;

enum class Kind : uint8_t {
  Request = 1,   // network part to host part: do this
  Answer = 2,    // host part's result for the request being served
  Question = 3,  // host part to network part while it serves a request
  Reply = 4,     // network part's result for the question
};

enum class Status : uint8_t { Ok = 0, Refused = 1, Failed = 2 };

struct Field {
  enum class Type : uint8_t { Int = 1, Text = 2 };
  Type type = Type::Int;
  int64_t number = 0;
  std::string text;

  static Field Int(int64_t n) { return Field{Type::Int, n, {}}; }
  static Field Text(std::string s) { return Field{Type::Text, 0, std::move(s)}; }
  bool operator==(const Field&) const = default;
};

struct Message {
  Kind kind = Kind::Request;
  uint8_t op = 0;
  Status status = Status::Ok;
  std::vector<Field> fields;
  bool operator==(const Message&) const = default;
};

// The body of `m` (without the length in front).
std::string Encode(const Message& m);
// The frame of `m`: the length, then the body.
std::string Framed(const Message& m);

// The message in `body`, or what is wrong with its form: an unknown kind,
// status or field type, more fields than kMaxFields, a length that runs past
// the end, bytes after the last field.
Result<Message> Decode(std::string_view body);

// Where frames come from: fills exactly `out` or fails; a source that ends
// before the first byte of a frame fails with code 0 and the message "closed".
using Source = std::function<Result<void>(std::span<char> out, bool first)>;

// Reads one frame's body from `source`: the length first, refused (before a
// byte of the body is read or allocated) when zero or over `max`.
Result<std::string> ReadFrame(const Source& source, uint32_t max = kMaxBody);

// How a field's value must look. Every rule bounds the size.
enum class Shape : uint8_t {
  Id,     // Int, 1 or more: a certificate's or a task's ID
  Count,  // Int, 0 to `max`: a number of something, a duration
  Name,   // Text, 1 to `max` bytes of UTF-8, no control character, no "/" or "\",
          // not "." or "..": a common name, a target's ID; never a path
  Pem,    // Text, 0 to `max` bytes of printable ASCII, tabs and line breaks:
          // PEM, base64
  Line,   // Text, 0 to `max` bytes of UTF-8 without NUL: a reason, a status word
};

struct FieldRule {
  std::string_view name;
  Shape shape;
  int64_t max;
};

// What is wrong with `fields` for `rules` (their number, a type, a bound, a
// character), naming the field; nothing when they keep them.
Result<void> Check(std::span<const Field> fields, std::span<const FieldRule> rules);

}  // namespace quendril::privsep

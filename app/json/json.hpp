#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/json/fields.hpp"
#include "app/utils/error/error.hpp"

namespace quendril::json {

struct Member;

// A parsed JSON value. Object members keep document order (duplicates included);
// numbers keep their literal text so that integer rules can be applied exactly;
// strings hold their unescaped UTF-8 with invalid bytes replaced by U+FFFD.
struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a number's literal or a string's content
  std::vector<Value> items;
  // A vector may hold a type that is still incomplete here, a std::pair may not.
  std::vector<Member> members;
};

// One member of an object.
struct Member {
  std::string key;
  Value value;
};

// Where the reader pulls its bytes from. Fill returns the next chunk, an empty
// view at the end of the stream, or the error that broke the stream.
// Remaining is at most how many bytes are still to come after the chunks
// handed out so far, when that is known: the reader sizes a long string once
// by it instead of copying it as it grows.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<std::string_view> Fill() = 0;
  virtual std::optional<size_t> Remaining() const { return std::nullopt; }
};

class StringSource : public Source {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}
  Result<std::string_view> Fill() override {
    std::string_view out = data_;
    data_ = {};
    return out;
  }
  std::optional<size_t> Remaining() const override { return data_.size(); }

 private:
  std::string_view data_;
};

// Reads exactly one value from the start of the stream; whatever follows it is
// neither read nor examined. An empty stream fails with "EOF", one that ends
// inside the value with "unexpected EOF".
Result<Value> ReadOne(Source& source);

// Parses a text that must hold one value and nothing else but white space.
Result<Value> ParseWhole(std::string_view text);

// Writes a JSON string literal: quotes, escapes (<, >, & and U+2028/2029 included),
// invalid UTF-8 as \ufffd.
void AppendString(std::string& out, std::string_view text);

// The JSON text `json` with the characters that the writer leaves raw but a
// terminal must not get (DEL, C1 controls, the bidi characters: those that
// Escaped writes as escapes) written as \uNNNN: the same document, fit to print.
std::string ForTerminal(std::string_view json);

// ---------- Record decoding ----------

namespace detail {

template <class T>
concept Record = requires(T& t) {
  T::Fields(t, [](const char*, auto&, auto...) {});
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Keys match a member exactly, otherwise without regard to letter case.
bool KeyMatches(std::string_view key, std::string_view name);

Result<int64_t> ToInt64(const Value& v, std::string_view field);
// Takes the text out of the value: a long text is held once, in the record.
Result<std::string> TakeText(Value& v, std::string_view field);
Error KindError(const Value& v, std::string_view expected, std::string_view field);

// The decoders consume the value they read from.
template <class T>
Result<void> DecodeInto(Value& v, T& out, std::string_view field);

template <Record T>
Result<void> DecodeRecord(Value& v, T& out, std::string_view field) {
  if (v.kind == Value::Kind::Null) return {};
  if (v.kind != Value::Kind::Object) return Fail(KindError(v, "object", field));
  for (auto& [key, member] : v.members) {
    Result<void> status;
    bool matched = false;
    auto visit = [&](const char* name, auto&, auto...) {
      if (matched || !status) return;
      if (key == name) matched = true;
    };
    T::Fields(out, visit);
    bool exact = matched;
    matched = false;
    auto assign = [&](const char* name, auto& dst, auto...) {
      if (matched || !status) return;
      if (exact ? key == name : KeyMatches(key, name)) {
        matched = true;
        status = DecodeInto(member, dst, name);
      }
    };
    T::Fields(out, assign);
    if (!status) return status;
  }
  return {};
}

template <class T>
Result<void> DecodeInto(Value& v, T& out, std::string_view field) {
  if constexpr (std::is_same_v<T, bool>) {
    if (v.kind == Value::Kind::Null) return {};
    if (v.kind != Value::Kind::Bool) return Fail(KindError(v, "bool", field));
    out = v.boolean;
    return {};
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (v.kind == Value::Kind::Null) return {};
    auto n = ToInt64(v, field);
    if (!n) return Fail(n.error());
    out = *n;
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.kind == Value::Kind::Null) return {};
    auto s = TakeText(v, field);
    if (!s) return Fail(s.error());
    out = std::move(*s);
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (v.kind == Value::Kind::Null) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return DecodeInto(v, *out, field);
  } else if constexpr (IsVector<T>::value) {
    if (v.kind == Value::Kind::Null) {
      out.clear();
      return {};
    }
    if (v.kind != Value::Kind::Array) return Fail(KindError(v, "array", field));
    out.clear();
    out.resize(v.items.size());
    for (size_t i = 0; i < v.items.size(); ++i) {
      auto r = DecodeInto(v.items[i], out[i], field);
      if (!r) return r;
    }
    return {};
  } else {
    static_assert(Record<T>, "unsupported member type");
    return DecodeRecord(v, out, field);
  }
}

}  // namespace detail

// Decodes a value into a record by its member table, moving its texts into the
// record. Missing keys and nulls keep zero values; a value of the wrong kind
// fails the whole decoding.
template <class T>
Result<T> Decode(Value&& v) {
  T out{};
  auto r = detail::DecodeInto(v, out, "");
  if (!r) return Fail(r.error());
  return out;
}

// Decodes a copy of the value, which stays as it is.
template <class T>
Result<T> Decode(const Value& v) {
  return Decode<T>(Value(v));
}

// Reads one value from the stream and decodes it into T; each text of the
// answer is held once, first in the value and then in the record.
template <class T>
Result<T> ReadRecord(Source& source) {
  auto v = ReadOne(source);
  if (!v) return Fail(v.error());
  return Decode<T>(std::move(*v));
}

// ---------- Record encoding ----------

namespace detail {

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else {
    return false;  // a record is never empty
  }
}

template <class T>
void Encode(std::string& out, const T& v);

template <Record T>
void EncodeRecord(std::string& out, const T& rec) {
  out += '{';
  bool first = true;
  auto write = [&](const char* name, const auto& member, auto... omit) {
    if constexpr (sizeof...(omit) > 0) {
      if (IsEmpty(member)) return;
    }
    if (!first) out += ',';
    first = false;
    AppendString(out, name);
    out += ':';
    Encode(out, member);
  };
  T::Fields(rec, write);
  out += '}';
}

template <class T>
void Encode(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendString(out, v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      Encode(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (IsVector<T>::value) {
    if (v.empty()) {
      out += "[]";  // an empty list that is written at all is written as an empty array
      return;
    }
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      Encode(out, v[i]);
    }
    out += ']';
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    out += '{';
    bool first = true;
    for (const auto& [k, val] : v) {  // std::map orders keys by byte
      if (!first) out += ',';
      first = false;
      AppendString(out, k);
      out += ':';
      AppendString(out, val);
    }
    out += '}';
  } else {
    static_assert(Record<T>, "unsupported member type");
    EncodeRecord(out, v);
  }
}

}  // namespace detail

// Compact JSON for a record, a list, a text, a truth value or a text-to-text map.
template <class T>
std::string Marshal(const T& v) {
  std::string out;
  detail::Encode(out, v);
  return out;
}

}  // namespace quendril::json

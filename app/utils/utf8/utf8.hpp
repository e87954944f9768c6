#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quendril::utf8 {

// One decoded code point and the bytes it took. An invalid or truncated
// sequence, an overlong form or an encoded surrogate decodes as kInvalid with
// width 1, so that the caller can deal with that one byte and go on.
struct Rune {
  char32_t value;
  size_t width;
};

inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the code point at the start of `text`; `text` must not be empty.
Rune Decode(std::string_view text);

// Appends the encoding of `value`, a code point that is not a surrogate.
void Append(std::string& out, char32_t value);

}  // namespace quendril::utf8

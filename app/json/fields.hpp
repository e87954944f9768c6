#pragma once

// Records describe their members once, in declaration order, through a static
// template `Fields(self, visitor)` that calls visitor(key, member[, OmitEmpty]).
// The same description drives both writing and reading.
namespace quendril::json {

struct OmitEmptyTag {};
inline constexpr OmitEmptyTag OmitEmpty{};

}  // namespace quendril::json

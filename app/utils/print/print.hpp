#pragma once

#include <string_view>

namespace quendril {

// Writes the text to standard output in one write, so that lines printed by the
// task loop and the heartbeat never mix within a line.
void Print(std::string_view text);

}  // namespace quendril

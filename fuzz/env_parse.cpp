// The environment file is read at every start; whatever it holds, parsing must
// end in assignments or an error, and every assignment must name a variable
// that the environment can hold.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/config/env.hpp"
#include "fuzz/check.hpp"

namespace {

bool ValidName(const std::string& name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    bool later = (c >= '0' && c <= '9') || c == '.';
    if (!letter && (i == 0 || !later)) return false;
  }
  return true;
}

std::string Outside(const std::string& name) { return "[" + name + "]"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = quendril::config::ParseEnv(text, Outside);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().Message().empty(), "an error without a message");
    return 0;
  }
  for (const quendril::config::Assignment& a : *parsed) {
    FUZZ_CHECK(ValidName(a.name), "assignment to an invalid name \"" + a.name + "\"");
  }
  return 0;
}

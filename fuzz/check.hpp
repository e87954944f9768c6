#pragma once

// What the harnesses share: a failed property stops the run with a message,
// which libFuzzer reports as a crash and saves the input for.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/json/json.hpp"

#define FUZZ_CHECK(cond, message)                                                             \
  do {                                                                                        \
    if (!(cond)) {                                                                            \
      std::fprintf(stderr, "property failed: %s\n%s\n", #cond, std::string(message).c_str()); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)

namespace fuzz {

inline bool SameValue(const quendril::json::Value& a, const quendril::json::Value& b) {
  if (a.kind != b.kind || a.boolean != b.boolean || a.text != b.text) return false;
  if (a.items.size() != b.items.size() || a.members.size() != b.members.size()) return false;
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!SameValue(a.items[i], b.items[i])) return false;
  }
  for (size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].key != b.members[i].key || !SameValue(a.members[i].value, b.members[i].value))
      return false;
  }
  return true;
}

}  // namespace fuzz

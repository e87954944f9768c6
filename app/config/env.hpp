#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/utils/error/error.hpp"

namespace quendril::config {

// One assignment of an environment file: the name, the value with its quotes
// and escapes resolved and its variables expanded, and the line the name is on.
struct Assignment {
  std::string name, value;
  int line = 0;
  bool operator==(const Assignment&) const = default;
};

// Parses environment-file text into its assignments, in file order, without
// touching the environment. A variable in a value expands to the
// environment's value, else to an assignment earlier in the file, else to
// what `lookup` gives (nothing when it is null). The error of malformed text
// names its line; `before`, when given, then receives the assignments read up
// to that line.
using Lookup = std::string (*)(const std::string& name);
Result<std::vector<Assignment>> ParseEnv(std::string_view text, Lookup lookup,
                                         std::vector<Assignment>* before = nullptr);

// Loads the file into the process environment. A variable that the environment
// already holds, even with an empty value, keeps its value. Every error names
// the file ("PATH: line 3: expected '=' after NAME").
Result<void> LoadEnvFile(const std::string& path);

// Loads config/.env beside the executable; on any failure writes the dated line
// "Error loading .env file" on standard error and ends the process with status 1.
void Load();

}  // namespace quendril::config

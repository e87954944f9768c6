#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/utils/error/error.hpp"

namespace quendril::config {

// Parses environment-file text into its assignments, in file order. `lookup`
// gives the value of a variable for ${VAR} expansion (assignments earlier in
// the file are consulted first by the parser itself).
using Lookup = std::string (*)(const std::string& name);
Result<std::vector<std::pair<std::string, std::string>>> ParseEnv(std::string_view text, Lookup lookup);

// Loads the file into the process environment. A variable that the environment
// already holds, even with an empty value, keeps its value. Every error names
// the file ("PATH: line 3: expected '=' after NAME").
Result<void> LoadEnvFile(const std::string& path);

// Loads config/.env beside the executable; on any failure writes the dated line
// "Error loading .env file" on standard error and ends the process with status 1.
void Load();

}  // namespace quendril::config

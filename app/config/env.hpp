#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/config/settings.hpp"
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
// touching the environment. A variable in a value expands to the value in
// `environment` (the process's when none is given), else to an assignment
// earlier in the file, else to what `lookup` gives (nothing when it is null).
// The error of malformed text names its line; `before`, when given, then
// receives the assignments read up to that line.
using Lookup = std::string (*)(const std::string& name);
Result<std::vector<Assignment>> ParseEnv(std::string_view text, Lookup lookup,
                                         std::vector<Assignment>* before = nullptr,
                                         const Environment& environment = nullptr);

// The assignments of the file at `path`, read against `environment`. Every
// error names the file ("PATH: line 3: expected '=' after NAME"); a value
// holding a NUL byte, which no environment can hold, is one.
Result<std::vector<Assignment>> ReadEnvFile(const std::string& path, const Environment& environment);

// `environment` with the file's assignments in it as loading would put them:
// a name the environment holds, even with an empty value, keeps its value; of
// a name assigned twice the first assignment counts.
Environment WithAssignments(Environment environment, std::vector<Assignment> assignments);

// Loads the file into the process environment, by the rules of
// WithAssignments, so that the programs the agent starts see it too. Errors as
// ReadEnvFile's.
Result<void> LoadEnvFile(const std::string& path);

// The settings the process would have once the file at `path` were loaded,
// without loading it: `environment` first, the file for what it lacks.
Result<Settings> ReadSettings(const std::string& path, const Environment& environment);

// Loads config/.env beside the executable; on any failure writes the dated line
// "Error loading .env file" on standard error and ends the process with status 1.
void Load();

}  // namespace quendril::config

#pragma once

#include <string>
#include <string_view>

#include "app/utils/console/console.hpp"
#include "app/utils/error/error.hpp"

// What the IIS and the Exchange installers share: how values enter their
// PowerShell scripts, how a script is run, and the check of the PFX bundle.
namespace quendril::installers::windows {

// A single-quoted PowerShell literal of `value`. Inside single quotes nothing is
// expanded; only the quote characters themselves need doubling, and PowerShell
// takes the typographic single quotes for quotes as well.
std::string Literal(std::string_view value);

// `value` with the wildcard characters of a -like pattern (* ? [ ] and the
// backtick) escaped, so that it matches only itself.
std::string EscapeWildcards(std::string_view value);

// Runs `powershell -Command script` through `run`.
console::CommandResult RunScript(const console::Runner& run, const std::string& script);

// Hands back `pfxPath` when something exists there (symbolic links followed).
// Fails with "invalid internal state: PFX file path is empty", "PFX file not
// found: PATH" or "cannot access PFX file: " and the system error.
Result<std::string> ValidatePFX(const std::string& pfxPath);

// `text` without the white space around it.
std::string TrimSpace(std::string_view text);

}  // namespace quendril::installers::windows

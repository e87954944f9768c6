#pragma once

#include <optional>
#include <string>
#include <vector>

// The words an operator runs by hand beside the four service words: version,
// help, check, status and restore. None of them starts the agent's work or
// changes the service; only restore changes the store and the targets.
namespace quendril::daemon {

// "quendril-agent v1.2.2", the version the heartbeat announces.
std::string VersionLine();

// The command words, one line each with what it does.
std::string HelpText();

// Runs the word in args[0] (further arguments are its options) when it is one
// of the operator's words; gives its exit status, or nothing for any other
// word, which is then the service's to handle.
std::optional<int> RunOperatorCommand(const std::vector<std::string>& args);

}  // namespace quendril::daemon

#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/service/service.hpp"
#include "app/utils/error/error.hpp"

// The command words, in one table that dispatch and help read: the four
// service words, and those an operator runs by hand (version, help, check,
// status, restore and deploy) or the package runs (precheck,
// remove-metrics). None of the operator's words starts the agent's work or
// changes the service; only restore and deploy change the store and the
// targets, and remove-metrics removes the agent's metrics file. Each word
// followed by --help (or -h) prints its usage and does nothing else.
namespace quendril::daemon {

// One line of help: the word with its options, and what it does.
struct Usage {
  std::string_view synopsis;
  std::vector<std::string_view> description;  // one entry a line
};

struct Command {
  std::string_view word;
  std::vector<std::string_view> aliases;  // matched exactly, like the word
  std::vector<Usage> help;
  // An operator's word: runs with the words (its own first) and gives the exit status.
  int (*run)(const std::vector<std::string>& args) = nullptr;
  // A service word: the operation it asks of the service.
  Result<void> (service::Service::*serve)() = nullptr;
};

// Every word, in the order help lists them.
std::span<const Command> Commands();

// The command of `word` (or of one of its aliases), or nullptr.
const Command* FindCommand(std::string_view word);

// "quendril-agent v1.2.2": the build's version (CMake's project version),
// the one the heartbeat announces.
std::string VersionLine();

// The command words, one line each with what it does.
std::string HelpText();

// One word's usage: each of its forms, then its lines of help.
std::string UsageText(const Command& c);

// Runs the word in args[0] (further arguments are its options) when it is one
// of the operator's words, or prints the usage of any word followed by --help
// or -h; gives its exit status, or nothing for any other word, which is then
// the service's to handle.
std::optional<int> RunOperatorCommand(const std::vector<std::string>& args);

}  // namespace quendril::daemon

#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/types.hpp"
#include "app/store/types.hpp"
#include "app/utils/console/console.hpp"
#include "app/utils/error/error.hpp"

// The kinds of installation target, one row each: what the installation task
// runs for a target's `type`, what `check` holds its `config` to and which
// files `status` compares. A new kind is a folder of its own beside this file
// and a row in kinds.cpp; nothing else names the types.
namespace quendril::installers {

// A key of a target's `config`.
struct Key {
  std::string_view name;
  bool required = false;
  // When set: the key is needed only while that other key is empty (and the
  // installer ignores it otherwise).
  std::string_view unless = {};
  // When set: what is wrong with a value given, empty when it is sound.
  std::string (*problem)(const std::string& value) = nullptr;
};

// A file the kind writes on the host: the key naming its destination, and what
// it holds once the stored set at a location is installed.
struct Destination {
  std::string_view key;
  Result<std::string> (*content)(const store::StoreLocation& location);
};

struct Kind {
  std::string_view type;   // as written in certificates.yaml, matched exactly
  std::string_view label;  // the report of a failure begins "<label> install failed: "
  Result<void> (*Install)(const config::Installation& installConf, const store::StoreLocation& storeLocation);
  // The same with its outside programs run through `run` (whose output the
  // installation task keeps for the target's record).
  Result<void> (*InstallWith)(const config::Installation& installConf, const store::StoreLocation& storeLocation,
                              const console::Runner& run);
  std::vector<Key> keys;                  // every key it reads, in the order missing ones are told
  std::vector<Destination> destinations;  // in the order they are written; none: not told by files
  std::vector<std::string_view> programs;  // the outside programs it always runs, looked up on PATH
};

// Every kind, in the order of their types' names.
std::span<const Kind> Kinds();

// The kind of `type`, or nullptr.
const Kind* Find(std::string_view type);

// The types, comma-separated, for a message that lists them.
std::string KnownTypes();

// The required keys that `target` leaves empty.
std::vector<const Key*> Missing(const Kind& kind, const config::Installation& target);

// The destinations `target` writes with its settings: those whose key an
// alternative that is set does not replace. An empty path among them is left
// to the caller.
std::vector<const Destination*> DestinationsOf(const Kind& kind, const config::Installation& target);

// The key of `kind` by that name, or nullptr.
const Key* KeyOf(const Kind& kind, std::string_view name);

}  // namespace quendril::installers

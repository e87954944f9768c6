#pragma once

#include <sys/types.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/types.hpp"
#include "app/installers/host.hpp"
#include "app/installers/reload.hpp"
#include "app/store/types.hpp"
#include "app/utils/error/error.hpp"

// The kinds of installation target, one row each: what the installation task
// runs for a target's `type`, what `check` holds its `config` to and which
// files `status` compares. A new kind is a folder of its own beside this file
// and a row in kinds.cpp; nothing else names the types.
//
// Install is the one road from a target to the host, for the task, `restore`
// and the tests alike: a kind that writes files lists them (Destination) and
// the road places them as a set, reloads, verifies and rolls back; a kind that
// works through programs of its own (PowerShell) gives its steps.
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
  // The failure when a required key is empty; "missing NAME in installation
  // config" when not set.
  std::string_view missing = {};
  // A required key that is asked for only once the files are in place (the
  // reload of an Apache-style target, whose files are placed all the same).
  bool askedAfterPlacing = false;
};

// A file the kind writes on the host: the key naming its destination, and what
// it holds once the stored set at a location is installed. It is either a
// stored file copied as it is (`source`) or content made from the set and the
// target's settings (`content`).
struct Destination {
  std::string_view key;
  std::string_view label;  // in front of a failure to place it: "install fullchain: "
  mode_t creationMode;     // when the destination does not exist yet (less the umask)
  std::string (*source)(const store::StoreLocation& location) = nullptr;  // empty: not available
  std::string_view unavailable = {};  // the failure when `source` is empty
  Result<std::string> (*content)(const store::StoreLocation& location,
                                 const config::Installation& target) = nullptr;
  // It holds a private key: `key_mode` applies to it, `cert_mode` otherwise.
  bool holdsKey = false;
  // Content that is never the same bytes twice (an encrypted keystore's salts):
  // whether `held` is what it holds for the set and the target.
  Result<bool> (*holds)(std::string_view held, const store::StoreLocation& location,
                        const config::Installation& target) = nullptr;
  // Where the certificate it serves is stored, when its content is not PEM
  // text that leads with it (what a verification compares with).
  std::string (*served)(const store::StoreLocation& location) = nullptr;
};

struct Kind {
  std::string_view type;    // as written in certificates.yaml, matched exactly
  std::string_view label;   // the report of a failure begins "<label> install failed: "
  std::vector<Key> keys{};  // every key it reads, in the order missing ones are told
  // The files it writes, in order, as one set followed by the `reload`
  // setting's command; none: it is not told by files and runs `steps`.
  std::vector<Destination> destinations{};
  std::vector<std::string_view> programs{};  // the outside programs it always runs, looked up on PATH
  // A kind that writes no files: its own steps, in the order they are specified.
  Result<void> (*steps)(const config::Installation& target, const store::StoreLocation& location,
                        const Host& host) = nullptr;
};

// Every kind, in the order of their types' names.
std::span<const Kind> Kinds();

// The kind of `type`, or nullptr.
const Kind* Find(std::string_view type);

// The types, comma-separated, for a message that lists them.
std::string KnownTypes();

// Whether `key` applies to `target`: no alternative to it is set.
bool InEffect(const Key& key, const config::Installation& target);

// The required keys that `target` leaves empty.
std::vector<const Key*> Missing(const Kind& kind, const config::Installation& target);

// The destinations `target` writes with its settings: those whose key an
// alternative that is set does not replace. An empty path among them is left
// to the caller.
std::vector<const Destination*> DestinationsOf(const Kind& kind, const config::Installation& target);

// The key of `kind` by that name, or nullptr.
const Key* KeyOf(const Kind& kind, std::string_view name);

// What `destination` holds once the set at `location` is installed into `target`.
Result<std::string> Expected(const Destination& destination, const store::StoreLocation& location,
                             const config::Installation& target);

// Whether `held`, the destination's bytes on the host, is what it holds once
// the set at `location` is installed into `target`.
Result<bool> Holds(const Destination& destination, const store::StoreLocation& location,
                   const config::Installation& target, std::string_view held);

// Installs the set at `location` into `target` with the kind of its type.
Result<void> Install(const Kind& kind, const config::Installation& target,
                     const store::StoreLocation& location, const Host& host = {});

// What a target's files are held to once they are in place: its reload
// policy, and the certificate a verification compares the served one with.
struct AfterPlacing {
  ReloadPolicy policy;
  std::string served;
};
Result<AfterPlacing> AfterPlacingOf(const Kind& kind, const config::Installation& target,
                                    const store::StoreLocation& location);

// What follows once a target's files are in place, for the kinds that write
// files: its configuration test, its reload and verification, with rollback
// as configured (`putBack` puts the previous files back, told whether a test
// or a reload failed first, store::kAfterTest or kAfterReload). Install's
// last steps, and what the recovery at start runs for a target cut in them.
Result<void> Finish(const Kind& kind, const config::Installation& target, const AfterPlacing& after,
                    const Host& host, const std::function<std::string(std::string_view after)>& putBack);

}  // namespace quendril::installers

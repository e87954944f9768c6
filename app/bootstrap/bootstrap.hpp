#pragma once

#include <string>

#include "app/config/settings.hpp"
#include "app/utils/error/error.hpp"

namespace quendril::bootstrap {

// Start-up: fixes the base directory, takes the agent lock there for the
// process's life (store::LockAgent), loads config/.env into the environment
// and reads the settings from it, loads config/certificates.yaml, and makes
// the shared client from the settings' server part. Gives the settings, which
// are not read again. Ends the process on failure: status 1 for the
// environment file, 2 otherwise (another agent running there included).
config::Settings Init();

// Holds back the lines below the level that LOG_LEVEL's value names; unset
// or empty, every line is written. Any other value is said on standard error,
// and every line is written.
void ApplyLogLevel(const std::string& value);

// Hands the settings that the bottom of the house keeps for the process's
// life to it: where programs are found and what PATH they get, and the
// journal's stream. Every command takes these from the environment before it
// does anything else; the service again once the environment file is loaded.
void ApplySurroundings(const config::Surroundings& surroundings);

// The same as Init for the executable at `executable` (an absolute path, links
// resolved), its directory the base directory, but without the lock. What
// `check` finds wrong with the installation targets is said at error
// priority, one line each; the agent starts all the same and serves the rest.
config::Settings InitFrom(const std::string& executable);

// Reads config/certificates.yaml again, as SIGHUP (`systemctl reload`) asks,
// validated as `check` validates it. A file that does not load, or with a
// problem that is not one target's own (a key at its top or in an entry that
// none takes, an ID listed twice), leaves the targets in use as they are and
// says so at error priority, naming the line; otherwise it takes their place,
// said at info, each target's problems at error priority. .env is not read
// again. Runs on the agent's thread, between tasks.
void ReloadTargets();

}  // namespace quendril::bootstrap

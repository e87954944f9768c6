#pragma once

#include <chrono>
#include <string>

#include "app/targets/targets.hpp"

// The `restore` command: the way back after a bad certificate was installed.
// The stored backup set becomes the live set again (the live set becoming the
// backup, so that a second restore undoes the first), and is installed into
// the certificate's configured targets by the installers an installation task
// uses. The server is neither asked nor told.
namespace quendril::restore {

// How long a restore waits for the running agent's task (or another command)
// to let go of the store: as long as one reload may take. A task with several
// slow targets is refused rather than waited for without end.
inline constexpr std::chrono::milliseconds kLockWait = std::chrono::minutes(3);

// Restores the certificate whose ID is `id` (decimal text) for the base
// directory already set; prints what it did, one line per target. Holds the
// operation lock (store::LockOperation) from before it reads the store until
// the last target is installed; while another process holds it, says so on
// standard error and waits up to `wait`, then gives up changing nothing.
// Gives the exit status: 0 when every target took the set, 1 when one failed
// or nothing could be restored, 2 when `id` is no certificate ID. `deps`
// installs the restored set and records each target's outcome (tests give
// stand-ins).
int Run(const std::string& id, const targets::Deps& deps = {}, std::chrono::milliseconds wait = kLockWait);

}  // namespace quendril::restore

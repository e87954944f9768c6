#pragma once

#include <chrono>
#include <string>

#include "app/targets/targets.hpp"

// The operator's ways to put a stored set into a certificate's targets by
// hand, through the installers an installation task uses. `restore`: the way
// back after a bad certificate was installed: the stored backup set becomes
// the live set again (the live set becoming the backup, so that a second
// restore undoes the first) and is installed. `deploy`: the live set
// installed again, once a target's service is mended. The server is neither
// asked nor told.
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

// Installs the live set of the certificate whose ID is `id` into its targets
// again, as an installation task does (the operation lock, the intent record,
// each target's last installation recorded, by "deploy"), after the same
// checks of the pair; prints one line per target like Run and gives the same
// exit statuses. The set is refused, no target touched, when it is not stored,
// its key does not belong to it, or it has expired. With `dryRun` it changes
// nothing: it runs what `check` runs on that certificate's entry in
// certificates.yaml and those checks of the stored set, one line each ("ok" or
// "problem"), and exits 1 when one found a problem.
int Deploy(const std::string& id, bool dryRun, const targets::Deps& deps = {},
           std::chrono::milliseconds wait = kLockWait);

}  // namespace quendril::restore

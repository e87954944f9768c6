#pragma once

#include <string>

#include "app/targets/targets.hpp"

// The `restore` command: the way back after a bad certificate was installed.
// The stored backup set becomes the live set again (the live set becoming the
// backup, so that a second restore undoes the first), and is installed into
// the certificate's configured targets by the installers an installation task
// uses. The server is neither asked nor told.
namespace quendril::restore {

// Restores the certificate whose ID is `id` (decimal text) for the base
// directory already set; prints what it did, one line per target. Gives the
// exit status: 0 when every target took the set, 1 when one failed or nothing
// could be restored, 2 when `id` is no certificate ID. `deps` installs the
// restored set and records each target's outcome (tests give stand-ins).
int Run(const std::string& id, const targets::Deps& deps = {});

}  // namespace quendril::restore

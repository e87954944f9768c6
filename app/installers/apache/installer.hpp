#pragma once

#include "app/config/types.hpp"
#include "app/store/types.hpp"
#include "app/utils/error/error.hpp"
#include "app/installers/verify/verify.hpp"
#include "app/utils/console/console.hpp"

// Puts a stored certificate into service on an Apache-style web server of this
// host: copies the files to the configured paths, then runs the configured
// reload command under `sh -c`.
namespace quendril::installers::apache {

// Settings: `key_path` and `reload` always; `fullchain_path`, or else both
// `cert_path` and `chain_path`.
Result<void> Install(const config::Installation& installConf, const store::StoreLocation& storeLocation);

// The same with the reload command run through `run`.
Result<void> Install(const config::Installation& installConf, const store::StoreLocation& storeLocation,
                     const console::Runner& run);

// The same, waiting for a verification at `pace`.
Result<void> Install(const config::Installation& installConf, const store::StoreLocation& storeLocation,
                     const console::Runner& run, const verify::Pace& pace);

}  // namespace quendril::installers::apache

#pragma once

#include <string>
#include <string_view>

#include "app/config/types.hpp"
#include "app/store/types.hpp"
#include "app/installers/verify/verify.hpp"
#include "app/utils/console/console.hpp"
#include "app/utils/error/error.hpp"

// Puts a stored certificate into service on a server that reads its key and
// certificates from one PEM file: writes the private key followed by the full
// chain into the configured file, then runs the configured reload command
// under `sh -c`.
namespace quendril::installers::bundle {

// Settings: `path` and `reload`, both required and both checked before the file
// is touched.
Result<void> Install(const config::Installation& installConf, const store::StoreLocation& storeLocation);

// The same with the reload command run through `run`.
Result<void> Install(const config::Installation& installConf, const store::StoreLocation& storeLocation,
                     const console::Runner& run);

// The same, waiting for a verification at `pace`.
Result<void> Install(const config::Installation& installConf, const store::StoreLocation& storeLocation,
                     const console::Runner& run, const verify::Pace& pace);

// What the file holds for a key and a full chain: the key, a line break where
// the key does not end with one, then the chain.
std::string Content(std::string_view key, std::string_view fullChain);

// The file's content for the stored set of `storeLocation`, read from the store.
Result<std::string> StoredContent(const store::StoreLocation& storeLocation);

}  // namespace quendril::installers::bundle

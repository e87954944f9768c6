#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/utils/error/error.hpp"

// Putting a stored certificate's backup set back in service, for an operator
// who needs the set before the last installation again.
namespace quendril::store {

// The directory names under data/certificates that name certificate `id` (NamesID), sorted.
std::vector<std::string> StoredNames(int64_t id);

// Exchanges the live set of the certificate stored under `dirName` with its
// backup, and, when `withKey`, the current private key's directory with the
// previous one's; a second call undoes the first. Each exchange is one atomic
// rename where the file system allows it, and is flushed before this returns.
// Fails, touching nothing, when there is no backup set (backup/cert.pem), or
// `withKey` and no previous key (backup/key.key).
Result<void> ExchangeWithBackup(std::string_view dirName, bool withKey);

}  // namespace quendril::store

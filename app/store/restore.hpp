#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/utils/error/error.hpp"

// Putting a stored certificate's backup set back in service, for an operator
// who needs the set before the last installation again.
namespace quendril::store {

// The directory names under data/certificates that name certificate `id` (NamesID), sorted.
std::vector<std::string> StoredNames(int64_t id);

// Swaps the entries `a` and `b` of the directory open at `dirFd` in one step,
// as renameat2 with RENAME_EXCHANGE does: 0, or -1 with errno set.
using ExchangeStep = std::function<int(int dirFd, const char* a, const char* b)>;
int RenameExchange(int dirFd, const char* a, const char* b);

// Exchanges the live set of the certificate stored under `dirName` with its
// backup, and, when `withKey`, the current private key's directory with the
// previous one's; a second call undoes the first. Each exchange is one `step`
// where the file system allows it (three renames where it fails with EINVAL
// or ENOSYS), and is flushed before this returns. Fails, touching nothing,
// when there is no backup set (backup/cert.pem), or `withKey` and no previous
// key (backup/key.key).
Result<void> ExchangeWithBackup(std::string_view dirName, bool withKey,
                                const ExchangeStep& step = RenameExchange);

}  // namespace quendril::store

#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/store/intent.hpp"
#include "app/utils/error/error.hpp"

// Putting a stored certificate's backup set back in service, for an operator
// who needs the set before the last installation again.
namespace quendril::store {

// The directory names under data/certificates that name certificate `id` (NamesID), sorted.
std::vector<std::string> StoredNames(int64_t id);

// Gives certificate `id` the one folder `dirName` (DirName of its current
// common name): where it is stored under another name (the server renamed
// its common name), that folder takes the new name in every part of the
// store (the sets, the key, the request, the installation records), recorded
// in `operation` first so that a kill part-way is completed at the next
// start. Where both names are already there, nothing moves and the error says
// so. Nothing to do: no error.
Result<void> AdoptName(int64_t id, std::string_view dirName, Operation& operation);

// Renames the folders a record names, those not renamed yet.
Result<void> CompleteMoves(const std::vector<Move>& moves);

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
// key (backup/key.key). Recorded in `operation` first.
Result<void> ExchangeWithBackup(std::string_view dirName, bool withKey, Operation& operation,
                                const ExchangeStep& step = RenameExchange);

}  // namespace quendril::store

#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "app/config/types.hpp"
#include "app/installers/kinds.hpp"
#include "app/utils/error/error.hpp"
#include "app/utils/file/replace.hpp"

// Who may read the files a target writes: a server that drops root reads its
// key as its own user, so the operator names that user, its group and the
// modes. Unset, a file keeps what it had, and a new one gets its kind's
// creation mode.
namespace quendril::installers {

// What is wrong with a value of `owner`, `group`, `key_mode` or `cert_mode`,
// empty when it is sound (the table's Key::problem, which `check` asks too).
std::string OwnerProblem(const std::string& value);
std::string GroupProblem(const std::string& value);
std::string KeyModeProblem(const std::string& value);
std::string CertModeProblem(const std::string& value);

// A target's settings for its files, each when set.
struct FileRights {
  std::optional<uid_t> owner;
  std::optional<gid_t> group;
  std::optional<mode_t> keyMode;   // the files that hold a private key
  std::optional<mode_t> certMode;  // the certificate, chain and full-chain files
};

// The settings of `target`, or what is wrong with one of them in the words
// `check` uses.
Result<FileRights> FileRightsOf(const config::Installation& target);

// Gives the fresh file of `destination` the rights that apply to it.
Result<void> GiveRights(file::Replacement& fresh, const Destination& destination, const FileRights& rights);

}  // namespace quendril::installers

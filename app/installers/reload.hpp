#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "app/config/types.hpp"
#include "app/installers/verify/verify.hpp"
#include "app/utils/console/console.hpp"
#include "app/utils/error/error.hpp"
#include "app/utils/file/replace.hpp"

// What follows once a target's files are in place, for the kinds that write
// files and run a reload: the reload, and on request (`verify`) the question
// whether the server now presents the new certificate, and (`rollback`) the
// previous files put back and reloaded when either fails.
namespace quendril::installers {

// A target's opt-in settings for its reload, read before any of its files is touched.
struct ReloadPolicy {
  bool rollback = false;
  std::optional<verify::Endpoint> verify;
};

// The settings, or what is wrong with one of them (in words that `check` shows too).
Result<ReloadPolicy> ReloadPolicyOf(const config::Installation& installConf);

// What is wrong with `rollback`'s or `verify`'s value, empty when sound.
std::string RollbackProblem(const std::string& value);
std::string VerifyProblem(const std::string& value);

// Puts a target's previous files back as a set and says what kept it from
// doing so (empty when every file is back); the installation and the
// recovery at start each put back what they know of.
using PutBack = std::function<std::string()>;

// Puts `placed` back as a set, the last placed first, and says what kept it
// from doing so (empty when every file is back): when one hidden name no
// longer holds the file it kept, none moves, so that the new certificate and
// key stay together. `restoring` is called just before the first file moves.
std::string PutBackPlaced(std::span<file::Replacement> placed, const std::function<void()>& restoring);

// The words that end a failure's message once a put back has said `trouble`.
std::string PutBackWords(const std::string& trouble);

// Runs `reload` (reporting a failure as "<kind> reload failed: …"), then
// verifies against `certificatePem` when asked. On a failure with rollback
// asked for, the previous files go back (`putBack`) and the reload runs
// again; the message keeps its cause and says how that went. The reload's
// output is never parsed: it runs however much it writes.
Result<void> Reload(std::string_view kind, const std::string& reload, const ReloadPolicy& policy,
                    const PutBack& putBack, const std::string& certificatePem, const console::Runner& run,
                    const verify::Pace& pace);

// Runs `reload` once more after the previous files went back; empty, or the
// words that a failure adds to the message.
std::string ReloadAfterRestoring(const std::string& reload, const console::Runner& run);

}  // namespace quendril::installers

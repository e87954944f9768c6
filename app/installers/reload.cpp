#include "app/installers/reload.hpp"

#include "app/installers/settings.hpp"

namespace quendril::installers {

std::string RollbackProblem(const std::string& value) {
  if (value.empty() || value == "true" || value == "false") return "";
  return "rollback must be true or false";
}

std::string VerifyProblem(const std::string& value) {
  if (value.empty()) return "";
  auto e = verify::ParseEndpoint(value);
  return e ? "" : "verify must be host:port (" + e.error().Message() + ")";
}

Result<ReloadPolicy> ReloadPolicyOf(const config::Installation& installConf) {
  ReloadPolicy care;
  const std::string rollback = Setting(installConf, keys::kRollback);
  if (std::string why = RollbackProblem(rollback); !why.empty())
    return Fail(Error(why + ", not \"" + rollback + "\""));
  care.rollback = rollback == "true";
  const std::string at = Setting(installConf, keys::kVerify);
  if (std::string why = VerifyProblem(at); !why.empty()) return Fail(Error(why + ", not \"" + at + "\""));
  if (!at.empty()) care.verify = *verify::ParseEndpoint(at);
  return care;
}

std::string PutBackPlaced(std::span<file::Replacement> placed, const std::function<void()>& restoring) {
  // The previous files go back only as a set: when one of them is no longer
  // what its hidden name held (someone who can write the folder replaced it),
  // none moves, so the new certificate and key stay together.
  std::string trouble;
  for (const file::Replacement& p : placed) {
    if (auto r = p.CanRestore(); !r) trouble += (trouble.empty() ? "" : "; ") + r.error().Message();
  }
  if (!trouble.empty()) {
    trouble += "; the new files stay";
  } else {
    // Every file goes back, the last placed first; one that cannot is told,
    // and the rest are still tried so that as much as possible is as it was.
    if (restoring) restoring();
    for (size_t i = placed.size(); i-- > 0;) {
      if (auto r = placed[i].Restore(); !r) trouble += (trouble.empty() ? "" : "; ") + r.error().Message();
    }
  }
  return trouble;
}

std::string PutBackWords(const std::string& trouble) {
  if (!trouble.empty()) return "; previous files could not be restored: " + trouble;
  return "; previous files restored";
}

std::string ReloadAfterRestoring(const std::string& reload, const console::Runner& run) {
  if (auto r = run("sh", {"-c", reload}, console::Output::Unread); r.error)
    return "; reload after restoring failed: " + r.error->Message();
  return "";
}

Result<void> Reload(std::string_view kind, const std::string& reload, const ReloadPolicy& care,
                    const PutBack& putBack, const std::string& certificatePem, const console::Runner& run,
                    const verify::Pace& pace) {
  std::optional<Error> failed;
  if (auto r = run("sh", {"-c", reload}, console::Output::Unread); r.error) {
    failed = Error::Wrap(std::string(kind) + " reload failed: " + r.error->Message(), *r.error);
  } else if (care.verify) {
    if (auto v = verify::Presents(*care.verify, certificatePem, pace); !v) failed = v.error();
  }
  if (!failed) return {};
  if (!care.rollback) return Fail(std::move(*failed));

  std::string message = failed->Message() + PutBackWords(putBack());
  // The server may have taken some of the new files before it failed: it is
  // told about the old ones again either way.
  message += ReloadAfterRestoring(reload, run);
  return Fail(Error::Wrap(std::move(message), std::move(*failed)));
}

}  // namespace quendril::installers

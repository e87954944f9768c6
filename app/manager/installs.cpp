#include "app/manager/installs.hpp"

#include <algorithm>

#include "app/api/certificates/certificates.hpp"
#include "app/certificates/preflight.hpp"
#include "app/certificates/summary.hpp"
#include "app/config/certificates.hpp"
#include "app/manager/manager.hpp"
#include "app/pki/pki.hpp"
#include "app/store/datafile.hpp"
#include "app/store/names.hpp"
#include "app/store/restore.hpp"
#include "app/store/store.hpp"
#include "app/utils/file/file.hpp"
#include "app/utils/print/print.hpp"

namespace quendril::manager {
namespace {

// The key that goes with the certificate: the one sent with it, else the one
// kept on the host that belongs to it, the live key or the previous one (a
// restore may have put the other back; none yet: nothing to check). Whether
// it is the previous one.
std::pair<std::string, bool> keyFor(const certificates::Certificate& cert, const std::string& dirName) {
  if (!cert.Files.PrivateKey.empty()) return {cert.Files.PrivateKey, false};
  auto live = store::ReadDataFile(store::LocationOf(dirName).PrivateKeyFile);
  auto previous = store::ReadDataFile(store::BackupLocationOf(dirName).PrivateKeyFile);
  const std::string& leaf = cert.Files.Cert.empty() ? cert.Files.FullChain : cert.Files.Cert;
  auto belongs = [&](const std::string& key) {
    auto m = pki::KeyMatches(leaf, key);
    return m && *m;
  };
  if (live && belongs(*live)) return {*live, false};
  if (previous && belongs(*previous)) return {*previous, true};
  return {live ? *live : "", false};
}

// A store step that failed touches no target; the task's error line does not
// say which certificate it was.
void tellNotStored(int64_t certId, const std::string& error) {
  Print("certificate " + std::to_string(certId) + ": " + Escaped(error) + "; no target was touched\n",
        Level::Error);
}

}  // namespace

Result<certificates::Certificate> InstallDeps::DownloadFromServer(int64_t id) {
  return api::certificates::Download(id);
}

Result<void> InstallDeps::CheckNow(const certificates::Certificate& cert, std::string_view key) {
  return certificates::CheckPair(cert.Files, key,
                                 std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

task::Report RunInstalls(int64_t certId, store::Operation& operation, const InstallDeps& deps) {
  const int64_t taskId = operation.Record().taskId;
  const auto start = Clock::now();
  task::Report report;
  auto cert = deps.download(certId);
  if (!cert) {
    report.Error = cert.error().Message();
    report.FailedExchange = task::Endpoint::Download;
    return report;
  }
  // Another certificate's record would have its key, kept on this host,
  // installed into this certificate's targets.
  if (auto same = certificates::CheckID(*cert, certId); !same) {
    report.Error = same.error().Message();
    return report;
  }
  // A record whose public files carry a key (or anything but certificates)
  // would put it where others may read it, and one whose key file holds
  // something else than one key would install that: neither is stored or
  // installed, whatever the targets, and nothing under data/ moves for it.
  std::optional<Error> unusable;
  if (auto clean = certificates::CheckContents(cert->Files); !clean) unusable = clean.error();
  // A common name the server renamed leaves one folder, under the new name,
  // before the key kept on the host is looked for there. The record names
  // the certificate before anything of it changes, the store or a target.
  const std::string dirName = store::DirName(cert->CommonName, cert->ID);
  if (!unusable) {
    if (auto adopted = store::AdoptName(cert->ID, dirName, operation); !adopted) {
      report.Error = "error storing certificate: " + adopted.error().Message();
      tellNotStored(certId, report.Error);
      return report;
    }
    if (auto named = operation.Name(dirName); !named) {
      report.Error = "error storing certificate: record the operation: " + named.error().Message();
      return report;
    }
  }
  certificates::Print(*cert);
  // The check's verdict is carried, not acted on: what was sent is stored and
  // installed all the same, and a later installer's outcome replaces it.
  std::optional<Error> carried;
  if (auto valid = certificates::ValidateFiles(cert->Files); !valid) carried = valid.error();

  const config::CertificateConfig* entry = config::GetCertificateConfig(certId);
  // A pair that no server can use is neither stored nor installed: every
  // target keeps what it serves. Checked where a target receives the
  // certificate and key files themselves; a bundle built from a mismatched
  // pair fails to build, which the targets that take the bundle report.
  const bool placesPair =
      entry != nullptr &&
      std::any_of(entry->Installations.begin(), entry->Installations.end(), [](const auto& i) {
        const installers::Kind* kind = installers::Find(i.Type);
        return kind != nullptr && !kind->destinations.empty();
      });
  const auto [key, previousKey] = keyFor(*cert, dirName);
  if (!unusable && placesPair && deps.check) {
    if (auto sound = deps.check(*cert, key); !sound) unusable = sound.error();
  }
  if (!unusable) {
    // A set that a target still serves stays stored: when the targets hold
    // the backup and not the live set (a failed installation put their
    // files back), the new set replaces the live one.
    store::StorePlan plan{.keyFromBackup = previousKey};
    if (entry != nullptr) {
      const targets::Served served = targets::ServedSets(*entry, dirName);
      plan.keepBackup = !served.live && served.backup;
    }
    // A store that fails touches no target: the live set is what it was, and
    // the servers go on with the files they have.
    if (auto stored = store::Store(*cert, operation, plan); !stored) {
      report.Error = "error storing certificate: " + stored.error().Message();
      tellNotStored(certId, report.Error);
      return report;
    }
  }

  if (entry == nullptr) {
    // Nothing was stored for a record refused: its reason is the report.
    report.Error = unusable ? unusable->Message()
                            : fmt::format("certificate configuration not found (cert ID = {})", certId);
    return report;
  }

  targets::Deps through = deps.targets;
  through.host.operation = &operation;
  targets::Installed installed = targets::InstallAll(*entry, dirName, taskId, through, unusable);
  for (size_t i = 0; i < installed.results.size(); ++i) {
    targets::Tell(certId, installed.results[i], installed.outputs[i]);
  }
  // An unknown type leaves the check's verdict standing; any installer that ran replaces it.
  if (installed.ran) carried = installed.carried;
  task::Summary summary;
  summary.Total = static_cast<int64_t>(entry->Installations.size());
  summary.Success = installed.success;
  summary.Failed = installed.failed;
  summary.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  report.InstallationsResults = std::move(installed.results);
  report.Summary = summary;
  if (carried) report.Error = carried->Message();
  return report;
}

}  // namespace quendril::manager

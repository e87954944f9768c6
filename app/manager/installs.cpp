#include "app/manager/installs.hpp"

#include <algorithm>

#include "app/api/certificates/certificates.hpp"
#include "app/certificates/preflight.hpp"
#include "app/certificates/summary.hpp"
#include "app/config/certificates.hpp"
#include "app/installers/apache/installer.hpp"
#include "app/installers/bundle/installer.hpp"
#include "app/installers/iis/installer.hpp"
#include "app/installers/windowsexchange/installer.hpp"
#include "app/manager/manager.hpp"
#include "app/store/store.hpp"
#include "app/utils/file/file.hpp"

namespace quendril::manager {
namespace {

int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

InstallDeps InstallDeps::Real() {
  return InstallDeps{
      .download = api::certificates::Download,
      .iis = [](const auto& c, const auto& l) { return installers::iis::Install(c, l); },
      .apache = [](const auto& c, const auto& l) { return installers::apache::Install(c, l); },
      .exchange = [](const auto& c, const auto& l) { return installers::windowsexchange::Install(c, l); },
      .bundle = [](const auto& c, const auto& l) { return installers::bundle::Install(c, l); },
      .check =
          [](const certificates::Certificate& c, std::string_view key) {
            return certificates::CheckPair(c.Files, key, std::chrono::system_clock::now());
          },
  };
}

namespace {

// The words in front of a failure of the target's type; nullptr for a type
// that has no installer.
const char* failureWords(const std::string& type) {
  if (type == "iis") return "IIS install failed: ";
  if (type == "apache") return "Apache install failed: ";
  if (type == "windows_exchange") return "Windows Exchange install failed: ";
  if (type == "bundle") return "Bundle install failed: ";
  return nullptr;
}

const Installer* installerFor(const std::string& type, const InstallDeps& deps) {
  if (type == "iis") return &deps.iis;
  if (type == "apache") return &deps.apache;
  if (type == "windows_exchange") return &deps.exchange;
  if (type == "bundle") return &deps.bundle;
  return nullptr;
}

// The key that goes with the certificate: the one sent with it, else the one
// kept on the host (none yet: nothing to check).
std::string keyFor(const certificates::Certificate& cert) {
  if (!cert.Files.PrivateKey.empty()) return cert.Files.PrivateKey;
  auto kept = ReadWholeFile(store::GetLocation(cert).PrivateKeyFile);
  return kept ? *kept : "";
}

}  // namespace

task::Report runInstalls(int64_t certId, const InstallDeps& deps) {
  const auto start = Clock::now();
  task::Report report;
  auto cert = deps.download(certId);
  if (!cert) {
    report.Error = cert.error().Message();
    return report;
  }
  // Another certificate's record would have its key, kept on this host,
  // installed into this certificate's targets.
  if (auto same = certificates::CheckID(*cert, certId); !same) {
    report.Error = same.error().Message();
    return report;
  }
  certificates::Print(*cert);
  // The check's verdict is carried, not acted on: what was sent is stored and
  // installed all the same, and a later installer's outcome replaces it.
  std::optional<Error> carried;
  if (auto valid = certificates::ValidateFiles(cert->Files); !valid) carried = valid.error();

  const config::CertificateConfig* entry = config::GetCertificateConfig(certId);
  // A pair that no server can use is neither stored nor installed: every
  // target keeps what it serves.
  std::optional<Error> unusable;
  // Checked where a target receives the certificate and key files themselves;
  // a bundle built from a mismatched pair fails to build, which the targets
  // that take the bundle report.
  const bool placesPair =
      entry != nullptr && std::any_of(entry->Installations.begin(), entry->Installations.end(),
                                      [](const auto& i) { return i.Type == "apache" || i.Type == "bundle"; });
  if (placesPair && deps.check) {
    if (auto sound = deps.check(*cert, keyFor(*cert)); !sound) unusable = sound.error();
  }
  if (!unusable) {
    // A store that fails touches no target: the live set is what it was, and
    // the servers go on with the files they have.
    if (auto stored = store::Store(*cert); !stored) {
      report.Error = "error storing certificate: " + stored.error().Message();
      return report;
    }
  }
  const store::StoreLocation location = store::GetLocation(*cert);

  if (entry == nullptr) {
    report.Error = fmt::format("certificate configuration not found (cert ID = {})", certId);
    return report;
  }

  task::Summary summary;
  summary.Total = static_cast<int64_t>(entry->Installations.size());
  for (const config::Installation& inst : entry->Installations) {
    const auto targetStart = Clock::now();
    const Installer* installer = installerFor(inst.Type, deps);
    task::InstallationResult result{inst.ID, inst.Type, 0, ""};
    if (installer == nullptr) {
      ++summary.Failed;
      result.Message = "Unknown installer type: " + inst.Type;
    } else if (unusable) {
      ++summary.Failed;
      result.Message = failureWords(inst.Type) + unusable->Message();
      carried = unusable;
    } else if (auto outcome = (*installer)(inst, location); outcome) {
      ++summary.Success;
      carried.reset();
    } else {
      ++summary.Failed;
      result.Message = failureWords(inst.Type) + outcome.error().Message();
      carried = outcome.error();
    }
    result.DurationMs = MillisSince(targetStart);
    report.InstallationsResults.push_back(std::move(result));
  }
  summary.DurationMs = MillisSince(start);
  report.Summary = summary;
  if (carried) report.Error = carried->Message();
  return report;
}

task::Report RunInstalls(int64_t certId) {
  static const InstallDeps real = InstallDeps::Real();
  return runInstalls(certId, real);
}

}  // namespace quendril::manager

#include "app/manager/installs.hpp"

#include "app/api/certificates/certificates.hpp"
#include "app/certificates/summary.hpp"
#include "app/config/certificates.hpp"
#include "app/manager/manager.hpp"
#include "app/store/store.hpp"

namespace quendril::manager {
namespace {

int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

InstallDeps InstallDeps::Real() {
  return InstallDeps{
      .download = api::certificates::Download,
      .install = [](const installers::Kind& kind, const config::Installation& c,
                    const store::StoreLocation& l) { return kind.Install(c, l); },
  };
}

task::Report runInstalls(int64_t certId, const InstallDeps& deps) {
  const auto start = Clock::now();
  task::Report report;
  auto cert = deps.download(certId);
  if (!cert) {
    report.Error = cert.error().Message();
    return report;
  }
  certificates::Print(*cert);
  // The check's verdict is carried, not acted on: what was sent is stored and
  // installed all the same, and a later installer's outcome replaces it.
  std::optional<Error> carried;
  if (auto valid = certificates::ValidateFiles(cert->Files); !valid) carried = valid.error();

  store::StorePrivateKey(*cert);
  store::StoreCertificate(*cert);
  const store::StoreLocation location = store::GetLocation(*cert);

  const config::CertificateConfig* entry = config::GetCertificateConfig(certId);
  if (entry == nullptr) {
    report.Error = fmt::format("certificate configuration not found (cert ID = {})", certId);
    return report;
  }

  task::Summary summary;
  summary.Total = static_cast<int64_t>(entry->Installations.size());
  for (const config::Installation& inst : entry->Installations) {
    const auto targetStart = Clock::now();
    const installers::Kind* kind = installers::Find(inst.Type);
    task::InstallationResult result{inst.ID, inst.Type, 0, ""};
    if (kind == nullptr) {
      ++summary.Failed;
      result.Message = "Unknown installer type: " + inst.Type;
    } else if (auto outcome = deps.install(*kind, inst, location); outcome) {
      ++summary.Success;
      carried.reset();
    } else {
      ++summary.Failed;
      result.Message = std::string(kind->label) + " install failed: " + outcome.error().Message();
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

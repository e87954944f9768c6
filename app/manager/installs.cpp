#include "app/manager/installs.hpp"

#include <algorithm>

#include "app/api/certificates/certificates.hpp"
#include "app/certificates/preflight.hpp"
#include "app/certificates/summary.hpp"
#include "app/config/certificates.hpp"
#include "app/manager/manager.hpp"
#include "app/store/names.hpp"
#include "app/store/store.hpp"
#include "app/utils/file/file.hpp"
#include "app/utils/print/print.hpp"
#include "app/utils/utc/utc.hpp"

namespace quendril::manager {
namespace {

int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The key that goes with the certificate: the one sent with it, else the one
// kept on the host (none yet: nothing to check).
std::string keyFor(const certificates::Certificate& cert) {
  if (!cert.Files.PrivateKey.empty()) return cert.Files.PrivateKey;
  auto kept = ReadWholeFile(store::GetLocation(cert).PrivateKeyFile);
  return kept ? *kept : "";
}

std::string utcNow(const InstallDeps& deps) { return FormatUTC(deps.now()); }

// The runner a target's installer gets: the real one, with the end of every
// program's output kept for the target's record.
console::Runner keepingOutput(const console::Runner& run, std::string& tail) {
  return [&run, &tail](const std::string& name, const std::vector<std::string>& args) {
    console::CommandResult r = run(name, args);
    tail = store::OutputTail(tail + r.output);
    return r;
  };
}

}  // namespace

InstallDeps InstallDeps::Real() {
  return InstallDeps{
      .download = api::certificates::Download,
      .install = [](const installers::Kind& kind, const config::Installation& c,
                    const store::StoreLocation& l,
                    const console::Runner& run) { return kind.InstallWith(c, l, run); },
      .check =
          [](const certificates::Certificate& c, std::string_view key) {
            return certificates::CheckPair(c.Files, key, std::chrono::system_clock::now());
          },
      .record =
          [](std::string_view dirName, const std::string& target, const store::LastInstall& last) {
            // Only the operator's diagnosis is lost; the task goes on.
            if (auto r = store::RecordInstall(dirName, target, last); !r) {
              PrintError("last installation of " + Escaped(target) +
                         " not recorded: " + Escaped(r.error().Message()) + "\n");
            }
          },
  };
}

Installed installTargets(const config::CertificateConfig& entry, std::string_view dirName, int64_t taskId,
                         const InstallDeps& deps, const std::optional<Error>& unusable) {
  const store::StoreLocation location = store::LocationOf(dirName);
  Installed done;
  for (const config::Installation& inst : entry.Installations) {
    const auto targetStart = Clock::now();
    const installers::Kind* kind = installers::Find(inst.Type);
    task::InstallationResult result{inst.ID, inst.Type, 0, ""};
    std::string output;
    if (kind == nullptr) {
      ++done.failed;
      result.Message = "Unknown installer type: " + inst.Type;
    } else if (unusable) {
      ++done.failed;
      done.ran = true;
      result.Message = std::string(kind->label) + " install failed: " + unusable->Message();
      done.carried = unusable;
    } else if (auto outcome = deps.install(*kind, inst, location, keepingOutput(deps.run, output)); outcome) {
      ++done.success;
      done.ran = true;
      done.carried.reset();
    } else {
      ++done.failed;
      done.ran = true;
      result.Message = std::string(kind->label) + " install failed: " + outcome.error().Message();
      done.carried = outcome.error();
    }
    result.DurationMs = MillisSince(targetStart);
    if (deps.record) {
      deps.record(dirName, inst.ID,
                  store::LastInstall{.At = utcNow(deps),
                                     .TaskID = taskId,
                                     .Ok = result.Message.empty(),
                                     .Message = result.Message,
                                     .DurationMs = result.DurationMs,
                                     .Output = std::move(output)});
    }
    done.results.push_back(std::move(result));
  }
  return done;
}

task::Report runInstalls(int64_t certId, const InstallDeps& deps, int64_t taskId) {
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
  // target keeps what it serves. Checked where a target receives the
  // certificate and key files themselves; a bundle built from a mismatched
  // pair fails to build, which the targets that take the bundle report.
  std::optional<Error> unusable;
  const bool placesPair =
      entry != nullptr &&
      std::any_of(entry->Installations.begin(), entry->Installations.end(), [](const auto& i) {
        const installers::Kind* kind = installers::Find(i.Type);
        return kind != nullptr && !kind->destinations.empty();
      });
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
  const std::string dirName = store::DirName(cert->CommonName, cert->ID);

  if (entry == nullptr) {
    report.Error = fmt::format("certificate configuration not found (cert ID = {})", certId);
    return report;
  }

  Installed installed = installTargets(*entry, dirName, taskId, deps, unusable);
  // An unknown type leaves the check's verdict standing; any installer that ran replaces it.
  if (installed.ran) carried = installed.carried;
  task::Summary summary;
  summary.Total = static_cast<int64_t>(entry->Installations.size());
  summary.Success = installed.success;
  summary.Failed = installed.failed;
  summary.DurationMs = MillisSince(start);
  report.InstallationsResults = std::move(installed.results);
  report.Summary = summary;
  if (carried) report.Error = carried->Message();
  return report;
}

task::Report RunInstalls(int64_t certId) { return RunInstalls(certId, 0); }

task::Report RunInstalls(int64_t certId, int64_t taskId) {
  static const InstallDeps real = InstallDeps::Real();
  return runInstalls(certId, real, taskId);
}

}  // namespace quendril::manager

#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "app/certificates/types.hpp"
#include "app/config/types.hpp"
#include "app/installers/kinds.hpp"
#include "app/store/lastinstall.hpp"
#include "app/store/types.hpp"
#include "app/utils/console/console.hpp"
#include "app/task/types.hpp"
#include "app/utils/error/error.hpp"

namespace quendril::manager {

// What an installation task reaches out to, given whole: Real() gives the
// server's download and each kind's own Install; tests give stand-ins.
struct InstallDeps {
  std::function<Result<certificates::Certificate>(int64_t)> download;
  // Installs a target of a known kind, its outside programs run through the runner.
  std::function<Result<void>(const installers::Kind&, const config::Installation&, const store::StoreLocation&,
                             const console::Runner&)>
      install;
  // Whether the certificate and its key are fit to install (see
  // certificates::CheckPair); the error is the reason.
  std::function<Result<void>(const certificates::Certificate&, std::string_view key)> check;
  console::Runner run = console::Execute;
  // Keeps a target's last installation for `status` (the store's record).
  std::function<void(std::string_view dirName, const std::string& target, const store::LastInstall&)> record{};
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  static InstallDeps Real();
};

// What installing a stored set into a certificate's targets gave.
struct Installed {
  std::vector<task::InstallationResult> results;
  int64_t success = 0, failed = 0;
  bool ran = false;             // whether any installer ran
  std::optional<Error> carried;  // the last installer's error, when the last one that ran failed
};

// Installs the set stored under `dirName` into every target of `entry`, in
// order, with the installers of their types, and records each target's
// outcome under `taskId` (0 for an operator's restore). With `unusable` set,
// no installer runs: every known kind fails with that reason.
Installed installTargets(const config::CertificateConfig& entry, std::string_view dirName, int64_t taskId,
                         const InstallDeps& deps, const std::optional<Error>& unusable = std::nullopt);

task::Report runInstalls(int64_t certId, const InstallDeps& deps, int64_t taskId = 0);

}  // namespace quendril::manager

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/types.hpp"
#include "app/installers/kinds.hpp"
#include "app/store/lastinstall.hpp"
#include "app/store/types.hpp"
#include "app/task/types.hpp"
#include "app/utils/error/error.hpp"

// Installing a stored set into every target of a certificate: the step that an
// installation task and an operator's `restore` share.
namespace quendril::targets {

// What installing reaches out to. The defaults are the service's: the one
// road of the installers with the real runner, the store's record of each
// target's last installation and the system clock; tests change a member.
struct Deps {
  // Installs one target of a known kind (installers::Install).
  std::function<Result<void>(const installers::Kind&, const config::Installation&,
                             const store::StoreLocation&, const installers::Host&)>
      install = installers::Install;
  installers::Host host{};
  // Keeps a target's last installation for `status`; a failure to keep it is
  // told on standard error and the installation goes on.
  std::function<void(std::string_view dirName, const std::string& target, const store::LastInstall&)> record =
      Record;
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;

  static void Record(std::string_view dirName, const std::string& target, const store::LastInstall& last);
};

// What installing a stored set into a certificate's targets gave.
struct Installed {
  std::vector<task::InstallationResult> results;
  std::vector<std::string> outputs;  // the end of what each target's programs wrote, as recorded
  int64_t success = 0, failed = 0;
  bool ran = false;              // whether any installer ran
  std::optional<Error> carried;  // the last installer's error, when the last one that ran failed
};

// Which of the two stored sets of `dirName` the file-writing targets of
// `entry` hold now: every file of a target as that set (with either stored
// key) gives it, compared as `status` compares. For the store, which must
// not rotate out a set a target still serves.
struct Served {
  bool live = false;
  bool backup = false;
};
Served ServedSets(const config::CertificateConfig& entry, std::string_view dirName);

// Installs the set stored under `dirName` into every target of `entry`, in
// order, with the installers of their types, and records each target's
// outcome under `taskId` (0 for an operator's restore). With `unusable` set,
// no installer runs: every known kind fails with that reason.
Installed InstallAll(const config::CertificateConfig& entry, std::string_view dirName, int64_t taskId,
                     const Deps& deps = {}, const std::optional<Error>& unusable = std::nullopt);

// The end of a program's output as one line of the journal can hold it: its
// last kToldLines lines that hold something, at most kToldBytes bytes of them
// (cut at the start, never inside a character), escaped, the line breaks
// written as \n; "" when it wrote nothing.
inline constexpr size_t kToldLines = 5;
inline constexpr size_t kToldBytes = 512;
std::string OutputEnd(std::string_view output);

// One line for the outcome of a target of certificate `certId` in a task,
// naming the certificate, the target and its type: at info when it took the
// set, else at error with the failure and the end of its programs' output.
void Tell(int64_t certId, const task::InstallationResult& result, std::string_view output);

}  // namespace quendril::targets

#pragma once

#include <cstdint>
#include <functional>

#include "app/certificates/types.hpp"
#include "app/config/types.hpp"
#include "app/installers/kinds.hpp"
#include "app/store/types.hpp"
#include "app/task/types.hpp"
#include "app/utils/error/error.hpp"

namespace quendril::manager {

// What an installation task reaches out to, given whole: Real() gives the
// server's download and each kind's own Install; tests give stand-ins.
struct InstallDeps {
  std::function<Result<certificates::Certificate>(int64_t)> download;
  // Installs a target of a known kind.
  std::function<Result<void>(const installers::Kind&, const config::Installation&,
                             const store::StoreLocation&)>
      install;
  static InstallDeps Real();
};

task::Report runInstalls(int64_t certId, const InstallDeps& deps);

}  // namespace quendril::manager

#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "app/certificates/types.hpp"
#include "app/config/types.hpp"
#include "app/store/types.hpp"
#include "app/task/types.hpp"
#include "app/utils/error/error.hpp"

namespace quendril::manager {

using Installer = std::function<Result<void>(const config::Installation&, const store::StoreLocation&)>;

// What an installation task reaches out to; the defaults are the real ones.
struct InstallDeps {
  std::function<Result<certificates::Certificate>(int64_t)> download;
  Installer iis, apache, exchange, bundle;
  // Whether the certificate and its key are fit to install (see
  // certificates::CheckPair); the error is the reason.
  std::function<Result<void>(const certificates::Certificate&, std::string_view key)> check;
  static InstallDeps Real();
};

task::Report runInstalls(int64_t certId, const InstallDeps& deps);

}  // namespace quendril::manager

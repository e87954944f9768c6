#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "app/certificates/types.hpp"
#include "app/targets/targets.hpp"
#include "app/task/types.hpp"
#include "app/utils/error/error.hpp"

namespace quendril::manager {

// What an installation task reaches out to. The defaults are the service's:
// the server's download, the pre-flight check of the pair, and the targets'
// road with its real runner; tests change a member.
struct InstallDeps {
  std::function<Result<certificates::Certificate>(int64_t)> download = DownloadFromServer;
  // Whether the certificate and its key are fit to install (see
  // certificates::CheckPair); the error is the reason.
  std::function<Result<void>(const certificates::Certificate&, std::string_view key)> check = CheckNow;
  targets::Deps targets{};

  static Result<certificates::Certificate> DownloadFromServer(int64_t id);
  static Result<void> CheckNow(const certificates::Certificate& cert, std::string_view key);
};

}  // namespace quendril::manager

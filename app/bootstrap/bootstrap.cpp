#include "app/bootstrap/bootstrap.hpp"

#include "app/config/certificates.hpp"
#include "app/config/env.hpp"
#include "app/config/settings.hpp"
#include "app/httpclient/client.hpp"
#include "app/paths/paths.hpp"
#include "app/utils/self/self.hpp"

namespace quendril::bootstrap {

void Init() {
  // An executable replaced under the running agent (an upgrade) still has its
  // base directory where the file was.
  auto exe = ExecutablePath(DeletedMark::Strip);
  if (!exe) ExitNow(2, exe.error().Message() + "\n");
  InitFrom(*exe);
}

void InitFrom(const std::string& executable) {
  paths::Init(paths::Dir(executable));
  config::Load();
  if (auto r = config::InitCertificatesConfig(paths::CertConfigYaml()); !r)
    ExitNow(2, r.error().Message() + "\n");
  httpclient::SetDefault(httpclient::New(config::Getenv(config::kAPIToken)));
}

}  // namespace quendril::bootstrap

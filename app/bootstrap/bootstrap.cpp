#include "app/bootstrap/bootstrap.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "app/api/env.hpp"
#include "app/config/certificates.hpp"
#include "app/config/env.hpp"
#include "app/httpclient/client.hpp"
#include "app/paths/paths.hpp"

namespace quendril::bootstrap {
namespace {

[[noreturn]] void Die(const Error& e, int status) {
  std::string line = e.Message() + "\n";
  (void)::write(2, line.data(), line.size());
  std::_Exit(status);
}

}  // namespace

Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(PathError("readlink", "/proc/self/exe", errno));
  buf.resize(static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

void Init() {
  auto exe = ExecutablePath();
  if (!exe) Die(exe.error(), 2);
  InitFrom(*exe);
}

void InitFrom(const std::string& executable) {
  paths::Init(paths::Dir(executable));
  config::Load();
  if (auto r = config::InitCertificatesConfig(paths::CertConfigYaml()); !r) Die(r.error(), 2);
  httpclient::SetDefault(httpclient::New(api::Getenv("API_TOKEN")));
}

}  // namespace quendril::bootstrap

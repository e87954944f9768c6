// The real host: kept apart from the rest so that builds which only use the
// seams do not pull in process execution.
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "app/service/service.hpp"
#include "app/utils/process/process.hpp"

namespace quendril::service {
namespace {

// The kernel's record of the running file, symbolic links resolved.
Result<std::string> executablePath() {
  constexpr const char* self = "/proc/self/exe";
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(self, buf.data(), buf.size());
  if (n < 0) return Fail(PathError("readlink", self, errno));
  if (static_cast<size_t>(n) >= buf.size()) return Fail(PathError("readlink", self, ENAMETOOLONG));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

process::Outcome runOnHost(const std::string& name, const std::vector<std::string>& args) {
  process::Options options;
  options.output = process::Options::Output::Capture;
  return process::Run(name, args, options);
}

void toStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::unique_ptr<Service>> New(Interface& program, const Config& config) {
  auto executable = executablePath();
  if (!executable) return Fail(std::move(executable.error()));
  System host{.root = "", .executable = std::move(*executable), .run = runOnHost, .tell = toStderr};
  static const Init init = Detect(host);
  return New(program, config, host, init);
}

}  // namespace quendril::service

// The real host: kept apart from the rest so that builds which only use the
// seams do not pull in process execution.
#include "app/service/service.hpp"
#include "app/utils/print/print.hpp"
#include "app/utils/process/process.hpp"
#include "app/utils/self/self.hpp"

namespace quendril::service {
namespace {

process::Outcome runOnHost(const std::string& name, const std::vector<std::string>& args) {
  process::Options options;
  options.output = process::Options::Output::Capture;
  return process::Run(name, args, options);
}

}  // namespace

Result<std::unique_ptr<Service>> New(Interface& program, const Config& config) {
  auto executable = ExecutablePath(DeletedMark::Keep);
  if (!executable) return Fail(std::move(executable.error()));
  System host{
      .root = "", .executable = std::move(*executable), .run = runOnHost, .tell = [](std::string_view text) {
        PrintError(text);
      }};
  static const Init init = Detect(host);
  return New(program, config, host, init);
}

}  // namespace quendril::service

/*
 * Assembles the arguments of an openssl pkcs12 export, adds the chain only when its file can be
 * examined, and turns a failed run into an error.
 */
#include "app/pfx/generator.hpp"

#include <sys/stat.h>

#include <vector>

#include "app/utils/file/file.hpp"
#include "app/utils/process/process.hpp"

namespace quendril::pfx {
namespace {

// Any stat failure counts as absent, so a chain inside a directory that cannot be searched is left
// out too.
bool statable(const std::string& path) {
  struct stat st {};
  return PathUsable(path) && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Result<void> Generate(const std::string& certFile, const std::string& keyFile, const std::string& chainFile,
                      const std::string& pfxFile) {
  // "pass:" with nothing after it states the empty password outright; without -passout openssl
  // would ask for one.
  std::vector<std::string> args = {"pkcs12", "-export", "-out",   pfxFile,    "-inkey",
                                   keyFile,  "-in",     certFile, "-passout", "pass:"};
  // A missing chain is no failure: the bundle is then made without it.
  if (!chainFile.empty() && statable(chainFile)) {
    args.push_back("-certfile");
    args.push_back(chainFile);
  }
  // The output is captured because the error below quotes it.
  process::Outcome run =
      process::Run("openssl", args, {.output = process::Options::Output::Capture, .timeout = std::nullopt});
  if (run.error) {
    return Fail(Error::Wrap(fmt::format("failed to generate PFX: {}\n{}", run.error->Message(), run.output),
                            *run.error));
  }
  return {};
}

}  // namespace quendril::pfx

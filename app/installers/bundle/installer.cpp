#include "app/installers/bundle/installer.hpp"

#include "app/installers/aftercare.hpp"
#include "app/installers/settings.hpp"
#include "app/utils/file/file.hpp"
#include "app/utils/file/replace.hpp"

namespace quendril::installers::bundle {
namespace {

Error wrap(const std::string& prefix, Error cause) {
  std::string message = prefix + cause.Message();
  return Error::Wrap(std::move(message), std::move(cause));
}

}  // namespace

std::string Content(std::string_view key, std::string_view fullChain) {
  std::string content(key);
  // A key file without its last line break would run its END line into the
  // chain's BEGIN line, and no PEM reader finds the certificate then.
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += fullChain;
  return content;
}

Result<std::string> StoredContent(const store::StoreLocation& storeLocation) {
  if (storeLocation.FullChainFile.empty()) return Fail(Error("fullchain is not available"));
  if (storeLocation.PrivateKeyFile.empty()) return Fail(Error("private key is not available"));
  auto key = ReadWholeFile(storeLocation.PrivateKeyFile);
  if (!key) return Fail(wrap("read private key: ", key.error()));
  auto chain = ReadWholeFile(storeLocation.FullChainFile);
  if (!chain) return Fail(wrap("read fullchain: ", chain.error()));
  return Content(*key, *chain);
}

Result<void> Install(const config::Installation& installConf, const store::StoreLocation& storeLocation) {
  return Install(installConf, storeLocation, console::ExecuteUnread);
}

Result<void> Install(const config::Installation& installConf, const store::StoreLocation& storeLocation,
                     const console::Runner& run) {
  return Install(installConf, storeLocation, run, verify::Pace{});
}

Result<void> Install(const config::Installation& installConf, const store::StoreLocation& storeLocation,
                     const console::Runner& run, const verify::Pace& pace) {
  const std::string path = Setting(installConf, "path");
  if (path.empty()) return Fail(Error("missing path in installation config"));
  // Both settings are checked before the file is written: a target configured
  // without its reload must not leave the server's file changed under a server
  // that was never told.
  const std::string reload = Setting(installConf, "reload");
  if (reload.empty()) return Fail(Error("missing reload command in installation config"));

  auto care = AftercareOf(installConf);
  if (!care) return Fail(care.error());

  auto content = StoredContent(storeLocation);
  if (!content) return Fail(content.error());
  // The file holds a private key: a new one is for the owner alone.
  auto placed = file::Replacement::Begin(path, 0600);
  if (!placed) return Fail(wrap("install bundle: ", placed.error()));
  if (auto w = placed->Write(*content); !w) return Fail(wrap("install bundle: ", w.error()));
  if (auto c = placed->Commit(); !c) return Fail(wrap("install bundle: ", c.error()));

  // The bundle's certificates follow its key: the first is the one served.
  return Reload("bundle", reload, *care, std::span(&*placed, 1), *content, run, pace);
}

}  // namespace quendril::installers::bundle

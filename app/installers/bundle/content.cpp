#include "app/installers/bundle/content.hpp"

#include "app/store/datafile.hpp"
#include "app/utils/file/file.hpp"

namespace quendril::installers::bundle {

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
  auto key = store::ReadDataFile(storeLocation.PrivateKeyFile);
  if (!key) return Fail(Error::Prefixed("read private key: ", key.error()));
  auto chain = store::ReadDataFile(storeLocation.FullChainFile);
  if (!chain) return Fail(Error::Prefixed("read fullchain: ", chain.error()));
  return Content(*key, *chain);
}

}  // namespace quendril::installers::bundle

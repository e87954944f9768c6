#pragma once

#include <string>

namespace quendril::store {

// Where each file of a stored certificate lies; all six are always filled in,
// whether or not anything exists at those paths.
struct StoreLocation {
  std::string CertFile;
  std::string ChainFile;
  std::string FullChainFile;
  std::string PFXFile;
  std::string PrivateKeyFile;
  std::string BackupDir;
};

}  // namespace quendril::store

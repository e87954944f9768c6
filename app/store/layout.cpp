/*
 * Turns directory names into the paths of the store's files by joining strings; nothing here looks
 * at the disk or creates anything. Live and backup locations share setAt and differ only in the
 * set directories they pass to it.
 */
#include "app/store/layout.hpp"

#include "app/paths/paths.hpp"

namespace quendril::store {
namespace {

// Callers leave out dirName to get the directory of a kind, and DataDir gives an empty kind as
// well.
std::string underData(std::string_view kind, std::string_view dirName = {}) {
  return paths::Join({paths::BaseDir(), "data", kind, dirName});
}

// One set's files; the key lies apart from the certificates, in the key's set of the same name.
StoreLocation setAt(const std::string& certDir, const std::string& keyDir, const SetDirs& certs) {
  // BackupDir comes from the certificate's sets and not from certDir, so LocationOf and
  // BackupLocationOf give the same value for it.
  return StoreLocation{
      .CertFile = paths::Join({certDir, kCertFile}),
      .ChainFile = paths::Join({certDir, kChainFile}),
      .FullChainFile = paths::Join({certDir, kFullChainFile}),
      .PFXFile = paths::Join({certDir, kPFXFile}),
      .PrivateKeyFile = paths::Join({keyDir, kKeyFile}),
      .BackupDir = certs.BackupDir(),
  };
}

}  // namespace

std::string SetDirs::LiveDir() const { return paths::Join({dir, live}); }
std::string SetDirs::BackupDir() const { return paths::Join({dir, kBackup}); }

SetDirs CertificateSets(std::string_view dirName) {
  return {underData("certificates", dirName), "cert", std::string(kCertFile)};
}
SetDirs KeySets(std::string_view dirName) {
  return {underData("private", dirName), "new", std::string(kKeyFile)};
}
SetDirs CSRSets(std::string_view dirName) {
  return {underData("csr", dirName), "new", std::string(kCSRFile)};
}

std::string CertificatesDir() { return underData("certificates"); }

// For example.com_7 the certificate is data/certificates/example.com_7/cert/cert.pem and the key
// data/private/example.com_7/new/key.key: the live directory's name differs by kind.
StoreLocation LocationOf(std::string_view dirName) {
  const SetDirs certs = CertificateSets(dirName);
  return setAt(certs.LiveDir(), KeySets(dirName).LiveDir(), certs);
}

StoreLocation BackupLocationOf(std::string_view dirName) {
  const SetDirs certs = CertificateSets(dirName);
  return setAt(certs.BackupDir(), KeySets(dirName).BackupDir(), certs);
}

std::string DataDir() { return underData(""); }
std::string AgentLockFile() { return underData(".agent.lock"); }
std::string OperationLockFile() { return underData(".operation.lock"); }

std::string ReportsDir() { return underData("reports"); }

std::string InstallsDir() { return underData("installs"); }
std::string InstallsFile(std::string_view dirName) {
  return paths::Join({InstallsDir(), std::string(dirName) + ".json"});
}

}  // namespace quendril::store

#pragma once

#include <string>
#include <string_view>

#include "app/store/types.hpp"

// The layout of data/ under the base directory, spelled here alone; every
// other module asks for its paths here. Per stored certificate, named by
// DirName (names.hpp):
//
//   data/certificates/{dirName}/cert/      the live set: cert.pem, chain.pem, fullchain.pem, cert.pfx
//   data/certificates/{dirName}/backup/    the set before it
//   data/private/{dirName}/new/key.key     the live key; backup/key.key the one before it
//   data/csr/{dirName}/new/csr.csr         the last signing request; backup/csr.csr the one before
//   data/installs/{dirName}.json           each target's last installation
//   data/reports/{taskId}.json             a task's report until it has been sent
namespace quendril::store {

// The names of a stored set's files.
inline constexpr std::string_view kCertFile = "cert.pem";
inline constexpr std::string_view kChainFile = "chain.pem";
inline constexpr std::string_view kFullChainFile = "fullchain.pem";
inline constexpr std::string_view kPFXFile = "cert.pfx";
inline constexpr std::string_view kKeyFile = "key.key";
inline constexpr std::string_view kCSRFile = "csr.csr";

// One kind of set a stored certificate keeps (its files, its key, its signing
// request): the directory that holds the live set and the one backup.
struct SetDirs {
  std::string dir;     // the certificate's directory for this kind of set
  std::string live;    // the live set's name in `dir`
  std::string marker;  // the file whose presence in the live set makes it one to keep as the backup

  static constexpr std::string_view kBackup = "backup";  // the backup's name in `dir`

  std::string LiveDir() const;    // dir/live
  std::string BackupDir() const;  // dir/backup
};

// data/certificates/{dirName}: the live set "cert", marked by cert.pem.
SetDirs CertificateSets(std::string_view dirName);
// data/private/{dirName}: the live key "new", marked by key.key.
SetDirs KeySets(std::string_view dirName);
// data/csr/{dirName}: the live request "new", marked by csr.csr.
SetDirs CSRSets(std::string_view dirName);

// data/certificates, which holds one directory per stored certificate.
std::string CertificatesDir();

// The six paths of the live set stored under `dirName`, whether or not they
// exist; BackupDir is the backup set's directory.
StoreLocation LocationOf(std::string_view dirName);

// The same for the backup set stored under `dirName`: its files, the previous
// key, and BackupDir, the directory they lie in.
StoreLocation BackupLocationOf(std::string_view dirName);

// data/, and the two lock files in it (see lock.hpp): the running agent's and
// that of whatever writes the store or a target.
std::string DataDir();
std::string AgentLockFile();
std::string OperationLockFile();

// data/reports, where a task's report waits until it has been sent.
std::string ReportsDir();

// data/installs, and the records of the certificate stored under `dirName` in it.
std::string InstallsDir();
std::string InstallsFile(std::string_view dirName);

}  // namespace quendril::store

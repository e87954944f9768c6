#include "app/store/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "app/paths/paths.hpp"
#include "app/pfx/generator.hpp"
#include "app/store/disk.hpp"
#include "app/store/names.hpp"

namespace quendril::store {
namespace {

// Writes content to basePath/name: created 0600 when missing, truncated when present.
std::optional<Error> writeFile(const std::string& basePath, const std::string& name,
                               const std::string& content) {
  const std::string path = paths::Join({basePath, name});
  if (!paths::Usable(path)) return PathError("open", path, EINVAL);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", path, errno);
  std::optional<Error> failure;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = PathError("write", path, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !failure) failure = PathError("close", path, errno);
  return failure;
}

void writeCertFiles(const certificates::CertificateFiles& files, const std::string& certPath,
                    const std::string& dirName) {
  // Each file stands on its own: a failed write shows later as a missing file.
  if (!files.Cert.empty()) writeFile(certPath, "cert.pem", files.Cert);
  if (!files.Chain.empty()) writeFile(certPath, "chain.pem", files.Chain);
  if (!files.FullChain.empty()) writeFile(certPath, "fullchain.pem", files.FullChain);
  if (!files.CertPFX.empty()) writeFile(certPath, "cert.pfx", files.CertPFX);
  if (files.CertPFX.empty() && !files.Chain.empty() && !files.Cert.empty()) {
    // The key is whichever one the key directory holds: received or generated.
    static_cast<void>(pfx::Generate(
        paths::Join({certPath, "cert.pem"}), paths::Join({paths::PrivateKey(dirName), "new/key.key"}),
        paths::Join({certPath, "chain.pem"}), paths::Join({certPath, "cert.pfx"})));
  }
}

}  // namespace

void StoreCertificate(const certificates::Certificate& certificate) {
  const std::string dirName = DirName(certificate.CommonName, certificate.ID);
  // A name the system would cut short could land on another certificate's files.
  if (!paths::Usable(dirName)) return;
  const std::string certificatePath = paths::Certificate(dirName);
  const std::string certPath = paths::Join({certificatePath, "cert"});
  static_cast<void>(MakeDirs(certificatePath));
  Rotate(certificatePath, "cert", "cert/cert.pem");
  static_cast<void>(MakeDirs(certPath));
  writeCertFiles(certificate.Files, certPath, dirName);
}

void StorePrivateKey(const certificates::Certificate& certificate) {
  if (certificate.Files.PrivateKey.empty()) return;
  const std::string dirName = DirName(certificate.CommonName, certificate.ID);
  if (!paths::Usable(dirName)) return;
  const std::string privateDir = paths::PrivateKey(dirName);
  static_cast<void>(MakeDirs(privateDir));
  Rotate(privateDir, "new", "new/key.key");
  const std::string newDir = paths::Join({privateDir, "new"});
  static_cast<void>(MakeDirs(newDir));
  writeFile(newDir, "key.key", certificate.Files.PrivateKey);
}

StoreLocation GetLocation(const certificates::Certificate& certificate) {
  return LocationOf(DirName(certificate.CommonName, certificate.ID));
}

StoreLocation LocationOf(std::string_view dirName) {
  const std::string certPath = paths::Join({paths::Certificate(dirName), "cert"});
  return StoreLocation{
      .CertFile = paths::Join({certPath, "cert.pem"}),
      .ChainFile = paths::Join({certPath, "chain.pem"}),
      .FullChainFile = paths::Join({certPath, "fullchain.pem"}),
      .PFXFile = paths::Join({certPath, "cert.pfx"}),
      .PrivateKeyFile = paths::Join({paths::PrivateKey(dirName), "new/key.key"}),
      .BackupDir = paths::Join({paths::Certificate(dirName), "backup"}),
  };
}

}  // namespace quendril::store

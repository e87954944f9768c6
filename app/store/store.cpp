#include "app/store/store.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "app/paths/paths.hpp"
#include "app/pfx/generator.hpp"
#include "app/store/names.hpp"
#include "app/utils/file/file.hpp"

namespace quendril::store {
namespace {

// The layout of a certificate's directories, spelled here only.
constexpr const char* kCertLive = "cert";
constexpr const char* kCertMarker = "cert/cert.pem";
constexpr const char* kKeyLive = "new";
constexpr const char* kKeyMarker = "new/key.key";
constexpr const char* kKeyFile = "key.key";
constexpr const char* kCSRLive = "new";
constexpr const char* kCSRMarker = "new/csr.csr";
constexpr const char* kCSRFile = "csr.csr";

// A name the system would cut short could land on another certificate's files.
Result<std::string> usableDirName(const certificates::Certificate& certificate) {
  std::string dirName = DirName(certificate.CommonName, certificate.ID);
  if (!PathUsable(dirName)) return Fail(Error("invalid common name: it holds a NUL byte"));
  return dirName;
}

Result<std::optional<PendingSet>> stageKey(const certificates::Certificate& certificate,
                                           const std::string& dirName) {
  if (certificate.Files.PrivateKey.empty()) return std::nullopt;
  auto set = PendingSet::Begin(paths::PrivateKey(dirName), kKeyLive, kKeyMarker);
  if (!set) return Fail(set.error());
  if (auto w = set->Write(kKeyFile, certificate.Files.PrivateKey); !w) return Fail(w.error());
  return std::optional<PendingSet>(std::move(*set));
}

// `keyFile`: the key the bundle is built with, the pending one when a key came
// with the certificate.
Result<PendingSet> stageCertificate(const certificates::CertificateFiles& files, const std::string& dirName,
                                    const std::string& keyFile) {
  auto set = PendingSet::Begin(paths::Certificate(dirName), kCertLive, kCertMarker);
  if (!set) return Fail(set.error());
  const std::pair<const char*, const std::string*> members[] = {
      {"cert.pem", &files.Cert},
      {"chain.pem", &files.Chain},
      {"fullchain.pem", &files.FullChain},
      {"cert.pfx", &files.CertPFX},
  };
  for (const auto& [name, content] : members) {
    if (content->empty()) continue;
    if (auto w = set->Write(name, *content); !w) return Fail(w.error());
  }
  if (files.CertPFX.empty() && !files.Chain.empty() && !files.Cert.empty()) {
    // A bundle that could not be built is no failure of the store; what
    // openssl left of it is not kept.
    const std::string pfxFile = set->PathOf("cert.pfx");
    if (!pfx::Generate(set->PathOf("cert.pem"), keyFile, set->PathOf("chain.pem"), pfxFile)) {
      ::unlink(pfxFile.c_str());
    }
  }
  return std::move(*set);
}

std::string liveKeyFile(std::string_view dirName) {
  return paths::Join({paths::PrivateKey(dirName), kKeyLive, kKeyFile});
}

}  // namespace

Result<void> Store(const certificates::Certificate& certificate) {
  auto dirName = usableDirName(certificate);
  if (!dirName) return Fail(dirName.error());
  auto key = stageKey(certificate, *dirName);
  if (!key) return Fail(key.error());
  const std::string keyFile = *key ? (*key)->PathOf(kKeyFile) : liveKeyFile(*dirName);
  auto cert = stageCertificate(certificate.Files, *dirName, keyFile);
  if (!cert) return Fail(cert.error());
  if (*key) {
    if (auto c = (*key)->Commit(); !c) return Fail(c.error());
  }
  return cert->Commit();
}

Result<void> StoreCertificate(const certificates::Certificate& certificate) {
  auto dirName = usableDirName(certificate);
  if (!dirName) return Fail(dirName.error());
  auto cert = stageCertificate(certificate.Files, *dirName, liveKeyFile(*dirName));
  if (!cert) return Fail(cert.error());
  return cert->Commit();
}

Result<void> StorePrivateKey(const certificates::Certificate& certificate) {
  auto dirName = usableDirName(certificate);
  if (!dirName) return Fail(dirName.error());
  auto key = stageKey(certificate, *dirName);
  if (!key) return Fail(key.error());
  if (!*key) return {};
  return (*key)->Commit();
}

StoreLocation GetLocation(const certificates::Certificate& certificate) {
  return LocationOf(DirName(certificate.CommonName, certificate.ID));
}

StoreLocation LocationOf(std::string_view dirName) {
  const std::string certPath = paths::Join({paths::Certificate(dirName), kCertLive});
  return StoreLocation{
      .CertFile = paths::Join({certPath, "cert.pem"}),
      .ChainFile = paths::Join({certPath, "chain.pem"}),
      .FullChainFile = paths::Join({certPath, "fullchain.pem"}),
      .PFXFile = paths::Join({certPath, "cert.pfx"}),
      .PrivateKeyFile = liveKeyFile(dirName),
      .BackupDir = paths::Join({paths::Certificate(dirName), "backup"}),
  };
}

Result<KeyAndCSR> KeyAndCSR::Begin(std::string_view dirName) {
  auto key = PendingSet::Begin(paths::PrivateKey(dirName), kKeyLive, kKeyMarker);
  if (!key) return Fail(key.error());
  auto csr = PendingSet::Begin(paths::CSR(dirName), kCSRLive, kCSRMarker);
  if (!csr) return Fail(csr.error());
  return KeyAndCSR(std::move(*key), std::move(*csr));
}

std::string KeyAndCSR::KeyPath() const { return key_.PathOf(kKeyFile); }
std::string KeyAndCSR::CSRPath() const { return csr_.PathOf(kCSRFile); }

Result<void> KeyAndCSR::Commit() {
  if (auto c = key_.Commit(); !c) return c;
  return csr_.Commit();
}

}  // namespace quendril::store

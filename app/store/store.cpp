#include "app/store/store.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "app/paths/paths.hpp"
#include "app/pfx/generator.hpp"
#include "app/store/datafile.hpp"
#include "app/store/intent.hpp"
#include "app/store/layout.hpp"
#include "app/store/names.hpp"
#include "app/utils/file/file.hpp"

namespace quendril::store {
namespace {

// A name the system would cut short could land on another certificate's files.
Result<std::string> usableDirName(const certificates::Certificate& certificate) {
  std::string dirName = DirName(certificate.CommonName, certificate.ID);
  if (!PathUsable(dirName)) return Fail(Error("invalid common name: it holds a NUL byte"));
  return dirName;
}

Result<std::optional<PendingSet>> stageKey(const certificates::Certificate& certificate,
                                           const std::string& dirName) {
  if (certificate.Files.PrivateKey.empty()) return std::nullopt;
  auto set = PendingSet::Begin(KeySets(dirName));
  if (!set) return Fail(set.error());
  if (auto w = set->Write(kKeyFile, certificate.Files.PrivateKey); !w) return Fail(w.error());
  return std::optional<PendingSet>(std::move(*set));
}

// `keyFile`: the key the bundle is built with, the pending one when a key came
// with the certificate.
Result<PendingSet> stageCertificate(const certificates::CertificateFiles& files, const std::string& dirName,
                                    const std::string& keyFile) {
  auto set = PendingSet::Begin(CertificateSets(dirName));
  if (!set) return Fail(set.error());
  const std::pair<std::string_view, const std::string*> members[] = {
      {kCertFile, &files.Cert},
      {kChainFile, &files.Chain},
      {kFullChainFile, &files.FullChain},
      {kPFXFile, &files.CertPFX},
  };
  for (const auto& [name, content] : members) {
    if (content->empty()) continue;
    if (auto w = set->Write(name, *content); !w) return Fail(w.error());
  }
  // The live key is read by openssl only once it is known to be a file of the
  // agent's: a FIFO in its place would hold openssl, and the task, for ever.
  if (files.CertPFX.empty() && !files.Chain.empty() && !files.Cert.empty() && OpenDataFile(keyFile)) {
    // A bundle that could not be built is no failure of the store; what
    // openssl left of it is not kept.
    const std::string pfxFile = set->PathOf(kPFXFile);
    if (!pfx::Generate(set->PathOf(kCertFile), keyFile, set->PathOf(kChainFile), pfxFile)) {
      ::unlink(pfxFile.c_str());
    }
  }
  return std::move(*set);
}

// Puts the prepared sets live in their order, after recording them: a kill
// between two swaps is completed at the next start, so the key and the files
// it belongs to are never live apart.
Result<void> putLive(std::string_view dirName, std::initializer_list<PendingSet*> sets) {
  Operation standalone("store", 0);
  std::vector<SetSwap> swaps;
  for (PendingSet* set : sets) {
    auto swap = set->Prepare();
    if (!swap) return Fail(swap.error());
    swaps.push_back(std::move(*swap));
  }
  Intent* intent = Operation::Current();
  intent->dirName = std::string(dirName);
  intent->sets = swaps;
  if (auto saved = Operation::Save(); !saved) return saved;
  size_t i = 0;
  for (PendingSet* set : sets) {
    if (auto swapped = set->Swap(swaps[i++]); !swapped) return swapped;
  }
  return {};
}

}  // namespace

Result<bool> AnythingKept(int64_t id) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (auto sets : {KeySets, CertificateSets, CSRSets}) {
    const std::string parent = paths::Dir(sets("_").dir);
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
      if (!NamesID(it->path().filename().string(), id)) continue;
      // Anything but a directory where a set belongs is not the agent's
      // making, and is no sign that nothing was ever kept.
      if (it->symlink_status(ec).type() != fs::file_type::directory || ec) return true;
      if (!fs::is_empty(it->path(), ec) || ec) return true;
    }
    if (ec && ec != std::errc::no_such_file_or_directory) return Fail(PathError("read", parent, ec.value()));
    ec.clear();
  }
  for (fs::directory_iterator it(InstallsDir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".json") && NamesID(std::string_view(name).substr(0, name.size() - 5), id))
      return true;
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    return Fail(PathError("read", InstallsDir(), ec.value()));
  return false;
}

Result<void> Store(const certificates::Certificate& certificate) {
  auto dirName = usableDirName(certificate);
  if (!dirName) return Fail(dirName.error());
  auto key = stageKey(certificate, *dirName);
  if (!key) return Fail(key.error());
  const std::string keyFile = *key ? (*key)->PathOf(kKeyFile) : LocationOf(*dirName).PrivateKeyFile;
  auto cert = stageCertificate(certificate.Files, *dirName, keyFile);
  if (!cert) return Fail(cert.error());
  if (*key) return putLive(*dirName, {&**key, &*cert});
  return putLive(*dirName, {&*cert});
}

StoreLocation GetLocation(const certificates::Certificate& certificate) {
  return LocationOf(DirName(certificate.CommonName, certificate.ID));
}

Result<KeyAndCSR> KeyAndCSR::Begin(std::string_view dirName) {
  auto key = PendingSet::Begin(KeySets(dirName));
  if (!key) return Fail(key.error());
  auto csr = PendingSet::Begin(CSRSets(dirName));
  if (!csr) return Fail(csr.error());
  return KeyAndCSR(std::string(dirName), std::move(*key), std::move(*csr));
}

std::string KeyAndCSR::KeyPath() const { return key_.PathOf(kKeyFile); }
std::string KeyAndCSR::CSRPath() const { return csr_.PathOf(kCSRFile); }

Result<void> KeyAndCSR::Commit() { return putLive(dirName_, {&key_, &csr_}); }

}  // namespace quendril::store

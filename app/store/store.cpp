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
                                           const std::string& dirName, Operation& operation) {
  if (certificate.Files.PrivateKey.empty()) return std::nullopt;
  auto set = PendingSet::Begin(KeySets(dirName), operation);
  if (!set) return Fail(set.error());
  if (auto w = set->Write(kKeyFile, certificate.Files.PrivateKey); !w) return Fail(w.error());
  return std::optional<PendingSet>(std::move(*set));
}

// `keyFile`: the key the bundle is built with, the pending one when a key came
// with the certificate.
Result<PendingSet> stageCertificate(const certificates::CertificateFiles& files, const std::string& dirName,
                                    const std::string& keyFile, Operation& operation) {
  auto set = PendingSet::Begin(CertificateSets(dirName), operation);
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
// it belongs to are never live apart. `extra`: a swap of the live set with
// the backup, made in the same step.
Result<void> putLive(Operation& operation, std::initializer_list<PendingSet*> sets, bool keepBackup = false,
                     std::optional<SetSwap> extra = std::nullopt) {
  std::vector<SetSwap> swaps;
  if (extra) swaps.push_back(*extra);
  for (PendingSet* set : sets) {
    auto swap = set->Prepare(keepBackup);
    if (!swap) return Fail(swap.error());
    swaps.push_back(std::move(*swap));
  }
  operation.Record().sets = swaps;
  if (auto saved = operation.Save(); !saved) {
    operation.Record().sets.clear();
    return Fail(Error::Prefixed("record the operation: ", saved.error()));
  }
  size_t i = 0;
  if (extra) {
    if (auto swapped = CompleteSwap(swaps[i++]); !swapped) return swapped;
  }
  for (PendingSet* set : sets) {
    if (auto swapped = set->Swap(swaps[i++]); !swapped) return swapped;
  }
  return {};
}

// The key sets' exchange of the live key with the previous one.
SetSwap keyExchange(std::string_view dirName) {
  const SetDirs keys = KeySets(dirName);
  return SetSwap{.dir = keys.dir,
                 .live = keys.live,
                 .newIno = InodeOf(keys.BackupDir()),
                 .formerIno = InodeOf(keys.LiveDir())};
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

bool LiveIs(const certificates::Certificate& certificate) {
  const StoreLocation live = LocationOf(DirName(certificate.CommonName, certificate.ID));
  const std::pair<const std::string*, const std::string*> members[] = {
      {&certificate.Files.Cert, &live.CertFile},
      {&certificate.Files.Chain, &live.ChainFile},
      {&certificate.Files.FullChain, &live.FullChainFile},
      {&certificate.Files.CertPFX, &live.PFXFile},
      {&certificate.Files.PrivateKey, &live.PrivateKeyFile},
  };
  bool any = false;
  for (const auto& [sent, file] : members) {
    if (sent->empty()) continue;
    auto held = ReadDataFile(*file);
    if (!held || *held != *sent) return false;
    any = true;
  }
  return any;
}

Result<void> Store(const certificates::Certificate& certificate, Operation& operation,
                   const StorePlan& plan) {
  auto dirName = usableDirName(certificate);
  if (!dirName) return Fail(dirName.error());
  // The set again (a server retrying a task): a rotation would drop the
  // backup, which may be what the targets serve.
  if (LiveIs(certificate) && !plan.keyFromBackup) return {};
  auto key = stageKey(certificate, *dirName, operation);
  if (!key) return Fail(key.error());
  const StoreLocation live = LocationOf(*dirName);
  const std::string keyFile = *key                 ? (*key)->PathOf(kKeyFile)
                              : plan.keyFromBackup ? BackupLocationOf(*dirName).PrivateKeyFile
                                                   : live.PrivateKeyFile;
  auto cert = stageCertificate(certificate.Files, *dirName, keyFile, operation);
  if (!cert) return Fail(cert.error());
  std::optional<SetSwap> exchange;
  if (!*key && plan.keyFromBackup) exchange = keyExchange(*dirName);
  if (*key) return putLive(operation, {&**key, &*cert}, plan.keepBackup, exchange);
  return putLive(operation, {&*cert}, plan.keepBackup, exchange);
}

StoreLocation GetLocation(const certificates::Certificate& certificate) {
  return LocationOf(DirName(certificate.CommonName, certificate.ID));
}

Result<KeyAndCSR> KeyAndCSR::Begin(std::string_view dirName, Operation& operation, bool withKey) {
  std::optional<PendingSet> key;
  if (withKey) {
    auto made = PendingSet::Begin(KeySets(dirName), operation);
    if (!made) return Fail(made.error());
    key.emplace(std::move(*made));
  }
  auto csr = PendingSet::Begin(CSRSets(dirName), operation);
  if (!csr) return Fail(csr.error());
  return KeyAndCSR(std::string(dirName), operation, std::move(key), std::move(*csr));
}

std::string KeyAndCSR::KeyPath() const {
  return key_ ? key_->PathOf(kKeyFile) : LocationOf(dirName_).PrivateKeyFile;
}
std::string KeyAndCSR::CSRPath() const { return csr_.PathOf(kCSRFile); }

Result<void> KeyAndCSR::Commit() {
  if (key_) return putLive(operation_, {&*key_, &csr_});
  return putLive(operation_, {&csr_});
}

}  // namespace quendril::store

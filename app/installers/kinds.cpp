#include "app/installers/kinds.hpp"

#include "app/installers/aftercare.hpp"
#include "app/installers/apache/installer.hpp"
#include "app/installers/bundle/installer.hpp"
#include "app/installers/iis/installer.hpp"
#include "app/installers/settings.hpp"
#include "app/installers/windowsexchange/installer.hpp"
#include "app/utils/file/file.hpp"

namespace quendril::installers {
namespace {

Result<std::string> storedFullChain(const store::StoreLocation& l) { return ReadWholeFile(l.FullChainFile); }
Result<std::string> storedCert(const store::StoreLocation& l) { return ReadWholeFile(l.CertFile); }
Result<std::string> storedChain(const store::StoreLocation& l) { return ReadWholeFile(l.ChainFile); }
Result<std::string> storedKey(const store::StoreLocation& l) { return ReadWholeFile(l.PrivateKeyFile); }

// Each installer is named twice: the members' types pick the overload that
// runs its programs itself and the one that takes a runner.
const std::vector<Kind> kKinds = {
    {"apache",
     "Apache",
     apache::Install,
     apache::Install,
     {{"key_path", true},
      {"fullchain_path"},
      {"cert_path", true, "fullchain_path"},
      {"chain_path", true, "fullchain_path"},
      {"reload", true},
      {"rollback", false, {}, RollbackProblem},
      {"verify", false, {}, VerifyProblem}},
     {{"fullchain_path", storedFullChain},
      {"cert_path", storedCert},
      {"chain_path", storedChain},
      {"key_path", storedKey}},
     {"sh"}},
    {"bundle",
     "Bundle",
     bundle::Install,
     bundle::Install,
     {{"path", true},
      {"reload", true},
      {"rollback", false, {}, RollbackProblem},
      {"verify", false, {}, VerifyProblem}},
     {{"path", bundle::StoredContent}},
     {"sh"}},
    {"iis", "IIS", iis::Install, iis::Install, {{"site", true}, {"hostname"}}, {}, {"powershell"}},
    {"windows_exchange", "Windows Exchange", windowsexchange::Install, windowsexchange::Install, {}, {},
     {"powershell", "iisreset"}},
};

bool inEffect(const Key& key, const config::Installation& target) {
  return key.unless.empty() || Setting(target, std::string(key.unless)).empty();
}

}  // namespace

std::span<const Kind> Kinds() { return kKinds; }

const Kind* Find(std::string_view type) {
  for (const Kind& k : kKinds) {
    if (k.type == type) return &k;
  }
  return nullptr;
}

std::string KnownTypes() {
  std::string list;
  for (const Kind& k : kKinds) list += (list.empty() ? "" : ", ") + std::string(k.type);
  return list;
}

const Key* KeyOf(const Kind& kind, std::string_view name) {
  for (const Key& k : kind.keys) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

std::vector<const Key*> Missing(const Kind& kind, const config::Installation& target) {
  std::vector<const Key*> missing;
  for (const Key& k : kind.keys) {
    if (k.required && inEffect(k, target) && Setting(target, std::string(k.name)).empty()) {
      missing.push_back(&k);
    }
  }
  return missing;
}

std::vector<const Destination*> DestinationsOf(const Kind& kind, const config::Installation& target) {
  std::vector<const Destination*> out;
  for (const Destination& d : kind.destinations) {
    const Key* key = KeyOf(kind, d.key);
    if (key == nullptr || inEffect(*key, target)) out.push_back(&d);
  }
  return out;
}

}  // namespace quendril::installers

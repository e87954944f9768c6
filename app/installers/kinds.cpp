/*
 * Holds the table of installer kinds and answers questions about it. A kind is described by data:
 * its settings, the files it places and where their bytes come from, or a function in `steps` that
 * does the whole installation itself. The lookups start from a type name and lead to a kind, then
 * to its keys and the destinations that apply to a given target. Expected and Holds then work out
 * what such a destination should contain and compare it with what it has. The table is constant,
 * so the pointers and the span handed out stay valid while the program runs.
 */
#include "app/installers/kinds.hpp"

#include "app/installers/bundle/content.hpp"
#include "app/installers/iis/installer.hpp"
#include "app/installers/ownership.hpp"
#include "app/installers/pkcs12/keystore.hpp"
#include "app/installers/reload.hpp"
#include "app/installers/settings.hpp"
#include "app/installers/windowsexchange/installer.hpp"
#include "app/store/datafile.hpp"
#include "app/utils/file/file.hpp"

namespace quendril::installers {
namespace {

// Plain functions, so that the table can name them as a destination's `source` or `served`. An
// empty path means the file is not stored, and is answered with the destination's `unavailable`
// text.
std::string storedFullChain(const store::StoreLocation& l) { return l.FullChainFile; }
std::string storedCert(const store::StoreLocation& l) { return l.CertFile; }
std::string storedChain(const store::StoreLocation& l) { return l.ChainFile; }
std::string storedKey(const store::StoreLocation& l) { return l.PrivateKeyFile; }

constexpr std::string_view kMissingReload = "missing reload command in installation config";

// Fits the bundle to the signature shared by `content` functions; nothing in a bundle depends on
// the target's settings.
Result<std::string> bundleContent(const store::StoreLocation& l, const config::Installation&) {
  return bundle::StoredContent(l);
}

// Who may read the files, for the kinds that write them: the key's user and
// group, its mode and the others'.
const Key kOwner{keys::kOwner, false, {}, OwnerProblem};
const Key kGroup{keys::kGroup, false, {}, GroupProblem};
const Key kKeyMode{keys::kKeyMode, false, {}, KeyModeProblem};
const Key kCertMode{keys::kCertMode, false, {}, CertModeProblem};
// The server's test of its configuration, run before the reload.
const Key kTest{keys::kTest};

// Order matters within an entry. The first required key found empty is the one an installation
// reports, and files are placed in the order of `destinations`. The first file planned also leads
// the verification: for apache that is the full chain when its path is set, otherwise the
// certificate. A destination has either `source`, a stored file to copy, or `content`, text to be
// made.
const std::vector<Kind> kKinds = {
    {.type = "apache",
     .label = "Apache",
     .keys = {{keys::kKeyPath, true},
              {keys::kFullChainPath},
              {keys::kCertPath, true, keys::kFullChainPath},
              {keys::kChainPath, true, keys::kFullChainPath},
              // Asked for after the files are placed: they stay placed without it.
              {keys::kReload, true, {}, nullptr, kMissingReload, true},
              {keys::kRollback, false, {}, RollbackProblem},
              {keys::kVerify, false, {}, VerifyProblem},
              kTest,
              kOwner,
              kGroup,
              kKeyMode,
              kCertMode},
     .destinations = {{keys::kFullChainPath, "install fullchain: ", 0666, storedFullChain,
                       "fullchain is configured but not available"},
                      {keys::kCertPath, "install certificate: ", 0666, storedCert,
                       "certificate is not available"},
                      {keys::kChainPath, "install chain: ", 0666, storedChain, "chain is not available"},
                      {.key = keys::kKeyPath,
                       .label = "install private key: ",
                       .creationMode = 0600,
                       .source = storedKey,
                       .unavailable = "private key is not available",
                       .holdsKey = true}},
     .programs = {"sh"}},
    {.type = "bundle",
     .label = "Bundle",
     // Both checked before the file is written: a target configured without
     // its reload must not leave the server's file changed under a server
     // that was never told.
     .keys = {{keys::kPath, true},
              {keys::kReload, true, {}, nullptr, kMissingReload},
              {keys::kRollback, false, {}, RollbackProblem},
              {keys::kVerify, false, {}, VerifyProblem},
              kTest,
              kOwner,
              kGroup,
              kKeyMode},
     // The file holds a private key: a new one is for the owner alone.
     .destinations = {{.key = keys::kPath,
                       .label = "install bundle: ",
                       .creationMode = 0600,
                       .content = bundleContent,
                       .holdsKey = true}},
     .programs = {"sh"}},
    {.type = "iis",
     .label = "IIS",
     .keys = {{keys::kSite, true}, {keys::kHostname}},
     .programs = {"powershell"},
     .steps = iis::Install},
    {.type = "pkcs12",
     .label = "PKCS#12",
     // As for a bundle, all asked for before the keystore is written.
     .keys = {{keys::kPath, true},
              {keys::kPasswordFile, true, {}, pkcs12::PasswordFileProblem},
              {keys::kReload, true, {}, nullptr, kMissingReload},
              {keys::kAlias},
              {keys::kRollback, false, {}, RollbackProblem},
              {keys::kVerify, false, {}, VerifyProblem},
              kTest,
              kOwner,
              kGroup,
              kKeyMode},
     .destinations = {{.key = keys::kPath,
                       .label = "install keystore: ",
                       .creationMode = 0600,
                       .content = pkcs12::Content,
                       .holdsKey = true,
                       .holds = pkcs12::Holds,
                       .served = storedCert}},
     .programs = {"sh"}},
    {.type = "windows_exchange",
     .label = "Windows Exchange",
     .programs = {"powershell", "iisreset"},
     .steps = windowsexchange::Install},
};

}  // namespace

// A key with `unless` drops out once that other setting is filled: with a full chain path set,
// apache asks for neither a certificate path nor a chain path.
bool InEffect(const Key& key, const config::Installation& target) {
  return key.unless.empty() || Setting(target, std::string(key.unless)).empty();
}

std::span<const Kind> Kinds() { return kKinds; }

// Compares the type exactly, case included; null for an unknown one.
const Kind* Find(std::string_view type) {
  for (const Kind& k : kKinds) {
    if (k.type == type) return &k;
  }
  return nullptr;
}

// Gives the types in table order: "apache, bundle, iis, pkcs12, windows_exchange".
std::string KnownTypes() {
  std::string list;
  for (const Kind& k : kKinds) list += (list.empty() ? "" : ", ") + std::string(k.type);
  return list;
}

// Null when the kind has no setting of that name, which DestinationsOf takes as no condition on
// the file.
const Key* KeyOf(const Kind& kind, std::string_view name) {
  for (const Key& k : kind.keys) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

// Collects every gap at once, where an installation stops at the first. Keys that an installation
// asks for only after placing, such as apache's reload, are included.
std::vector<const Key*> Missing(const Kind& kind, const config::Installation& target) {
  std::vector<const Key*> missing;
  for (const Key& k : kind.keys) {
    if (k.required && InEffect(k, target) && Setting(target, std::string(k.name)).empty()) {
      missing.push_back(&k);
    }
  }
  return missing;
}

// Goes by the `unless` rule alone, not by whether a path is set. An apache target without a full
// chain path therefore still gets that destination, and the caller has to skip the empty path.
// With the path set, the full chain and the key remain.
std::vector<const Destination*> DestinationsOf(const Kind& kind, const config::Installation& target) {
  std::vector<const Destination*> out;
  for (const Destination& d : kind.destinations) {
    const Key* key = KeyOf(kind, d.key);
    if (key == nullptr || InEffect(*key, target)) out.push_back(&d);
  }
  return out;
}

// Yields the bytes an installation would place now, made or read afresh on each call. An empty
// source path fails before anything is read.
Result<std::string> Expected(const Destination& destination, const store::StoreLocation& location,
                             const config::Installation& target) {
  if (destination.content != nullptr) return destination.content(location, target);
  const std::string source = destination.source(location);
  if (source.empty()) return Fail(Error(std::string(destination.unavailable)));
  return store::ReadDataFile(source);
}

// A failure to work out the expected content is an error, not a "no", so a caller can tell a
// differing file from one that could not be judged.
Result<bool> Holds(const Destination& destination, const store::StoreLocation& location,
                   const config::Installation& target, std::string_view held) {
  // A kind with its own check decides alone, as pkcs12 does; the others must match byte for byte.
  if (destination.holds != nullptr) return destination.holds(held, location, target);
  auto expected = Expected(destination, location, target);
  if (!expected) return Fail(expected.error());
  return *expected == held;
}

}  // namespace quendril::installers

#include "app/restore/restore.hpp"

#include <charconv>

#include "app/config/certificates.hpp"
#include "app/manager/manager.hpp"
#include "app/paths/paths.hpp"
#include "app/pki/pki.hpp"
#include "app/store/datafile.hpp"
#include "app/store/intent.hpp"
#include "app/store/lock.hpp"
#include "app/store/restore.hpp"
#include "app/store/store.hpp"
#include "app/targets/targets.hpp"
#include "app/utils/console/console.hpp"
#include "app/utils/file/file.hpp"
#include "app/utils/print/print.hpp"

namespace quendril::restore {
namespace {

bool belongs(const std::string& certPem, const std::string& keyFile) {
  auto key = store::ReadDataFile(keyFile);
  if (!key) return false;
  auto matches = pki::KeyMatches(certPem, *key);
  return matches && *matches;
}

int refuse(const std::string& why) {
  PrintError("restore: " + Escaped(why) + "\n");
  return 1;
}

// Who holds the store, as the waiting and the refusal name it.
std::string holding(const store::Holder& h) {
  return std::string(h.agent ? "the running agent's task" : "another command") +
         (h.pid > 0 ? " (PID " + std::to_string(h.pid) + ")" : "");
}

}  // namespace

int Run(const std::string& idText, const targets::Deps& deps, std::chrono::milliseconds wait) {
  int64_t id = 0;
  auto [end, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
  if (idText.empty() || ec != std::errc() || end != idText.data() + idText.size()) {
    PrintError(std::string(kWarningSign) + " restore needs a certificate ID: " + Escaped(idText) + "\n");
    return 2;
  }
  // The targets are read before anything moves: without them a restore would
  // change the store and install nowhere.
  if (auto loaded = config::InitCertificatesConfig(paths::CertConfigYaml()); !loaded) {
    return refuse(loaded.error().Message());
  }
  const config::CertificateConfig* entry = config::GetCertificateConfig(id);
  if (entry == nullptr)
    return refuse("certificate " + idText + " has no entry in " + paths::CertConfigYaml());

  // From here to the last target, nothing else writes the store or the targets.
  const std::string bound = console::FormatDuration(wait);
  std::string holder;
  auto lock = store::LockOperation(wait, [&](const store::Holder& h) {
    holder = holding(h);
    PrintError("restore: waiting up to " + bound + " for " + holder + " to end\n");
  });
  if (!lock) return refuse(lock.error().Message());
  if (!*lock) return refuse(holder + " did not end within " + bound + "; nothing was changed");
  // What a kill or a stop cut is completed first, so that the sets below are whole.
  // A cut task's report is kept for the agent to send: a restore speaks to no server.
  manager::RecoverCut(deps);
  store::Operation operation("restore", 0);

  const std::vector<std::string> names = store::StoredNames(id);
  if (names.empty()) return refuse("no certificate " + idText + " is stored");
  if (names.size() > 1) {
    std::string list;
    for (const std::string& n : names) list += " " + n;
    return refuse("certificate " + idText + " is stored under more than one name:" + list);
  }
  const std::string& dirName = names[0];
  const store::StoreLocation live = store::LocationOf(dirName);
  const store::StoreLocation backup = store::BackupLocationOf(dirName);
  const std::string& backupCert = backup.CertFile;
  auto pem = store::ReadDataFile(backupCert);
  if (!pem) {
    return refuse("certificate " + idText + " has no backup set to restore (" + pem.error().Message() + ")");
  }
  // The backup set goes back with the key it was made for: the current key
  // when it still belongs to it, else the previous one.
  bool withKey = false;
  if (!belongs(*pem, live.PrivateKeyFile)) {
    if (!belongs(*pem, backup.PrivateKeyFile)) {
      return refuse("neither the current key nor the previous one belongs to " + backupCert);
    }
    withKey = true;
  }
  if (auto swapped = store::ExchangeWithBackup(dirName, withKey, operation); !swapped) {
    return refuse(swapped.error().Message());
  }
  // The pair is checked once it is live, before any target: a key and
  // certificate that do not belong together would take every target down.
  if (auto livePem = store::ReadDataFile(live.CertFile);
      !livePem || !belongs(*livePem, live.PrivateKeyFile)) {
    const std::string why = "the key in " + live.PrivateKeyFile + " does not belong to " + live.CertFile;
    if (auto back = store::ExchangeWithBackup(dirName, withKey, operation); !back) {
      return refuse(why + "; putting the sets back failed: " + back.error().Message());
    }
    return refuse(why + "; the sets were put back and no target was touched");
  }
  Print("restore: " + Escaped(dirName) + ": the backup set is live again" + (withKey ? " with its key" : "") +
        "; the replaced set is the backup\n");

  targets::Deps through = deps;
  through.host.operation = &operation;
  targets::Installed installed = targets::InstallAll(*entry, dirName, 0, through);
  for (const task::InstallationResult& r : installed.results) {
    const std::string target = Escaped(r.ID) + " (" + Escaped(r.Type) + ")";
    Print(r.Message.empty() ? "ok      " + target + "\n"
                            : "failed  " + target + ": " + Escaped(r.Message) + "\n");
  }
  if (installed.results.empty()) Print("restore: no targets configured for " + idText + "\n");
  return installed.failed == 0 ? 0 : 1;
}

}  // namespace quendril::restore

#include "app/restore/restore.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "app/certificates/preflight.hpp"
#include "app/check/check.hpp"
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

int refuse(const std::string& why, std::string_view word = "restore") {
  PrintError(std::string(word) + ": " + Escaped(why) + "\n");
  return 1;
}

// The certificate ID of the command line, or none (said on standard error).
std::optional<int64_t> certificateId(const std::string& text, std::string_view word) {
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    PrintError(std::string(kWarningSign) + " " + std::string(word) +
               " needs a certificate ID: " + Escaped(text) + "\n");
    return std::nullopt;
  }
  return id;
}

// One line per target, as restore and deploy print them.
void printOutcomes(const targets::Installed& installed) {
  for (const task::InstallationResult& r : installed.results) {
    const std::string target = Escaped(r.ID) + " (" + Escaped(r.Type) + ")";
    Print(r.Message.empty() ? "ok      " + target + "\n"
                            : "failed  " + target + ": " + Escaped(r.Message) + "\n");
  }
}

// The one directory certificate `id` is stored under, or why there is none.
Result<std::string> storedDir(int64_t id, const std::string& idText) {
  const std::vector<std::string> names = store::StoredNames(id);
  if (names.empty()) return Fail(Error("no certificate " + idText + " is stored"));
  if (names.size() > 1) {
    std::string list;
    for (const std::string& n : names) list += " " + n;
    return Fail(Error("certificate " + idText + " is stored under more than one name:" + list));
  }
  return names[0];
}

// What the live set stored under `dirName` is to a server: the checks an
// installation task makes before any target.
Result<void> liveSetSound(const std::string& dirName) {
  const store::StoreLocation live = store::LocationOf(dirName);
  auto cert = ReadWholeFile(live.CertFile);
  if (!cert) return Fail(Error("no live set: " + cert.error().Message()));
  auto key = ReadWholeFile(live.PrivateKeyFile);
  if (!key) return Fail(Error("no key: " + key.error().Message()));
  certificates::CertificateFiles files;
  files.Cert = *cert;
  files.Chain = ReadWholeFile(live.ChainFile).value_or("");
  files.FullChain = ReadWholeFile(live.FullChainFile).value_or("");
  files.PrivateKey = *key;
  // What a task checks of a record before storing it: a set stored by an
  // older agent may carry what the public files must not.
  if (auto clean = certificates::CheckContents(files); !clean) {
    return Fail(Error(store::CertificatesDir() + "/" + dirName + ": " + clean.error().Message()));
  }
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (auto sound = certificates::CheckPair(files, *key, now); !sound) {
    return Fail(Error(live.CertFile + ": " + sound.error().Message()));
  }
  return {};
}

// Who holds the store, as the waiting and the refusal name it.
std::string holding(const store::Holder& h) {
  return std::string(h.agent ? "the running agent's task" : "another command") +
         (h.pid > 0 ? " (PID " + std::to_string(h.pid) + ")" : "");
}

}  // namespace

int Run(const std::string& idText, const targets::Deps& deps, std::chrono::milliseconds wait) {
  const std::optional<int64_t> parsed = certificateId(idText, "restore");
  if (!parsed) return 2;
  const int64_t id = *parsed;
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

  const Result<std::string> stored = storedDir(id, idText);
  if (!stored) return refuse(stored.error().Message());
  const std::string& dirName = *stored;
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
  printOutcomes(installed);
  if (installed.results.empty()) Print("restore: no targets configured for " + idText + "\n");
  return installed.failed == 0 ? 0 : 1;
}

namespace {

// What deploy --dry-run finds, said as check says it.
int dryRun(int64_t id, const std::string& idText) {
  int problems = 0;
  const auto ok = [](const std::string& text) { Print("ok      " + text + "\n"); };
  const auto problem = [&problems](const std::string& text) {
    ++problems;
    Print("problem " + text + "\n");
  };
  const std::string file = paths::CertConfigYaml(), shown = check::OperatorPath(file);
  auto text = ReadWholeFile(file);
  config::Outline outline;
  auto read = text ? config::ParseCertificatesConfig(*text, &outline)
                   : Result<config::CertificatesConfig>(Fail(text.error()));
  if (!read) {
    problem(Escaped(shown) + ": " + Escaped(read.error().Message()));
  } else {
    const config::CertificateConfig* entry = nullptr;
    for (const config::CertificateConfig& c : read->Certificates) {
      if (c.ID == id) {
        entry = &c;
        break;
      }
    }
    if (entry == nullptr) {
      problem("certificate " + idText + " has no entry in " + Escaped(shown));
    } else {
      std::vector<std::string> warnings;
      const std::vector<check::Finding> findings = check::TargetFindings(shown, *read, outline, &warnings);
      for (const check::Finding& f : findings) {
        if (f.scope == check::Finding::Scope::File || (f.certificate == id && f.used)) problem(f.text);
      }
      for (const config::Installation& t : entry->Installations) {
        if (check::ProblemsOf(findings, id, t.ID).empty())
          ok("target " + Escaped(t.ID) + " (" + Escaped(t.Type) + ")");
      }
      for (const std::string& w : warnings) {
        if (w.find(": certificate " + idText + ", ") != std::string::npos) Print("warning " + w + "\n");
      }
    }
  }
  if (const Result<std::string> stored = storedDir(id, idText); !stored) {
    problem(Escaped(stored.error().Message()));
  } else if (auto sound = liveSetSound(*stored); !sound) {
    problem("the live set of " + Escaped(*stored) + ": " + Escaped(sound.error().Message()));
  } else {
    ok("the live set of " + Escaped(*stored) + ": its key belongs to it and it has not expired");
  }
  Print(problems == 0 ? std::string("deploy --dry-run: no problems; nothing was changed\n")
                      : "deploy --dry-run: " + Counted(problems, "problem") + "; nothing was changed\n");
  return problems == 0 ? 0 : 1;
}

}  // namespace

int Deploy(const std::string& idText, bool dry, const targets::Deps& deps, std::chrono::milliseconds wait) {
  const std::optional<int64_t> parsed = certificateId(idText, "deploy");
  if (!parsed) return 2;
  const int64_t id = *parsed;
  if (dry) return dryRun(id, idText);
  if (auto loaded = config::InitCertificatesConfig(paths::CertConfigYaml()); !loaded) {
    return refuse(loaded.error().Message(), "deploy");
  }
  const config::CertificateConfig* entry = config::GetCertificateConfig(id);
  if (entry == nullptr)
    return refuse("certificate " + idText + " has no entry in " + paths::CertConfigYaml(), "deploy");

  // The same lock as a task's, for as long as restore waits for it.
  const std::string bound = console::FormatDuration(wait);
  std::string holder;
  auto lock = store::LockOperation(wait, [&](const store::Holder& h) {
    holder = holding(h);
    PrintError("deploy: waiting up to " + bound + " for " + holder + " to end\n");
  });
  if (!lock) return refuse(lock.error().Message(), "deploy");
  if (!*lock) return refuse(holder + " did not end within " + bound + "; nothing was changed", "deploy");
  // What a kill or a stop cut is completed first; a cut task's report is
  // kept for the agent to send.
  manager::RecoverCut(deps);
  store::Operation operation("deploy", 0);

  const Result<std::string> stored = storedDir(id, idText);
  if (!stored) return refuse(stored.error().Message(), "deploy");
  const std::string& dirName = *stored;
  // A set that no server can use is not installed, as a task would not.
  const bool placesPair =
      std::any_of(entry->Installations.begin(), entry->Installations.end(), [](const auto& i) {
        const installers::Kind* kind = installers::Find(i.Type);
        return kind != nullptr && !kind->destinations.empty();
      });
  if (placesPair) {
    if (auto sound = liveSetSound(dirName); !sound) {
      return refuse(sound.error().Message() + "; no target was touched", "deploy");
    }
  }
  Print("deploy: " + Escaped(dirName) + ": installing the live set\n");
  // Each target's record says that deploy installed it, not a restore; each
  // step is recorded in the operation first.
  targets::Deps deploying = deps;
  deploying.host.operation = &operation;
  if (deps.record) {
    deploying.record = [&record = deps.record](std::string_view dir, const std::string& target,
                                               store::LastInstall last) {
      last.By = "deploy";
      record(dir, target, last);
    };
  }
  targets::Installed installed = targets::InstallAll(*entry, dirName, 0, deploying);
  printOutcomes(installed);
  if (installed.results.empty()) Print("deploy: no targets configured for " + idText + "\n");
  return installed.failed == 0 ? 0 : 1;
}

}  // namespace quendril::restore

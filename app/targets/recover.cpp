/*
 * Brings an operation that was cut short to a settled state, from the record it left on disk.
 * Recover checks that record against the configuration, or has rebuild make a new one from the
 * files found, and both kinds then go through the same steps: the store's part first, then the
 * targets one at a time through settle. The target list inside the operation's record is the work
 * queue: settle reads its front, a rollback writes its phase there, and Recover erases it and
 * saves once the target is done. A further stop therefore resumes at the first target still
 * listed. Pending sets are swept last, when no step needs them any more.
 */
#include "app/targets/recover.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "app/installers/settings.hpp"
#include "app/store/disk.hpp"
#include "app/store/names.hpp"
#include "app/store/recover.hpp"
#include "app/store/restore.hpp"
#include "app/utils/file/replace.hpp"
#include "app/utils/print/print.hpp"
#include "app/utils/utc/utc.hpp"

namespace quendril::targets {
namespace {

using Clock = std::chrono::steady_clock;
using installers::Setting;

// The first entry with the ID wins, and rebuild compares addresses with this result to pass over
// later duplicates. The pointer goes into `configured` and lives only as long as it does.
const config::CertificateConfig* entryOf(const config::CertificatesConfig& configured, int64_t id) {
  for (const config::CertificateConfig& e : configured.Certificates) {
    if (e.ID == id) return &e;
  }
  return nullptr;
}

// A target as configured, with its kind, when it is one that places files.
struct Configured {
  // These point at objects owned elsewhere, the first two into the configuration, so a Configured
  // must not outlive it.
  const config::CertificateConfig* entry = nullptr;
  const config::Installation* target = nullptr;
  const installers::Kind* kind = nullptr;
};

// The certificate a place belongs to: its own, or the record's.
std::optional<int64_t> certificateOf(const store::Intent& record, const store::TargetPlace& t) {
  // A certificate of 0 means that the place names none of its own. The result is empty when the
  // record's folder name gives no ID either.
  if (t.certificate != 0) return t.certificate;
  return store::IdOf(record.dirName);
}

// Finds the entry, the installation and its kind for one place of a record, or says what is
// lacking. On success all three pointers are set and the kind has at least one destination, which
// the callers rely on when they dereference them.
Result<Configured> configuredOf(const config::CertificatesConfig& configured, const store::Intent& record,
                                const store::TargetPlace& t) {
  const std::optional<int64_t> id = certificateOf(record, t);
  Configured c;
  c.entry = id ? entryOf(configured, *id) : nullptr;
  if (c.entry == nullptr) {
    return Fail(Error("target " + t.target + " belongs to no certificate of certificates.yaml"));
  }
  for (const config::Installation& i : c.entry->Installations) {
    // Both must match: an installation that kept its ID but changed its type since the record was
    // written is not the one the record means.
    if (i.ID == t.target && i.Type == t.type) {
      c.target = &i;
      break;
    }
  }
  // The kind stays null when no installation matched, so the next test covers three cases at once:
  // no installation, an unknown type, and a type without destinations. The ID has a value there,
  // since an entry was found with it.
  if (c.target != nullptr) c.kind = installers::Find(t.type);
  if (c.kind == nullptr || c.kind->destinations.empty()) {
    return Fail(Error("certificate " + std::to_string(*id) + " has no installation " + t.target + " (" +
                      t.type + ") that places files"));
  }
  return c;
}

// The configured destinations of a target, each with where it lies now.
struct Placed {
  // The destination is the path as written in the configuration; dir and name are what that path
  // resolves to at this moment.
  std::string destination, dir, name;
};
// A destination with no path set, or whose directory does not resolve, is left out. In
// checkTargets a recorded file for such a destination then matches nothing and the record is
// refused; in rebuild it is not searched.
std::vector<Placed> destinationsOf(const Configured& c) {
  std::vector<Placed> out;
  for (const installers::Destination* d : installers::DestinationsOf(*c.kind, *c.target)) {
    const std::string path = Setting(*c.target, std::string(d->key));
    if (path.empty()) continue;
    auto resolved = file::ResolvedDir(path);
    if (!resolved) continue;
    out.push_back({path, resolved->first, resolved->second});
  }
  return out;
}

// Whether what the record names of targets is what certificates.yaml places:
// each file a destination of the installation it names, where it lies now.
Result<void> checkTargets(const config::CertificatesConfig& configured, const store::Intent& record) {
  for (const store::TargetPlace& t : record.targets) {
    const std::set<std::string_view> phases = {store::kPreparing, store::kPlacing, store::kTesting,
                                               store::kReloading, store::kRestoring};
    // An empty `after` is accepted, as a place that was not being rolled back need not have one.
    // The phase has no such leave: settle takes whatever is neither preparing nor restoring as
    // placed, so an unknown word must stop here.
    if (!phases.contains(t.phase) ||
        (!t.after.empty() && t.after != store::kAfterTest && t.after != store::kAfterReload)) {
      return Fail(Error("target " + t.target + " is in no phase the agent records (\"" + t.phase + "\")"));
    }
    auto c = configuredOf(configured, record, t);
    if (!c) return Fail(c.error());
    const std::vector<Placed> places = destinationsOf(*c);
    std::set<std::string> seen;
    for (const store::FilePlace& f : t.files) {
      auto it = std::find_if(places.begin(), places.end(),
                             [&](const Placed& p) { return p.destination == f.destination; });
      // The insert fails on a repeat, so a record that lists the same destination twice is refused
      // even though the first mention was valid.
      if (it == places.end() || !seen.insert(f.destination).second) {
        return Fail(Error(f.destination + " is not a file that target " + t.target + " places"));
      }
      // The path as configured can be unchanged and still lead elsewhere, for instance when a
      // linked directory was switched. If the record says /a/x and the path now resolves to /b/x,
      // the record is not followed.
      if (it->dir != f.dir || it->name != f.name) {
        return Fail(Error(f.destination + ": " + f.dir + "/" + f.name +
                          " is not where the configuration places it (" + it->dir + "/" + it->name + ")"));
      }
      if (auto names = store::CheckFileNames(f); !names) return Fail(names.error());
    }
  }
  return {};
}

// What a record that cannot be followed is rebuilt as: the store brought
// back to a live pair by the look through it, and for every configured
// target where the agent's hidden files lie, its previous files to put back.
store::Intent rebuild(const config::CertificatesConfig& configured,
                      const std::optional<store::IntentHead>& head, const std::string& why, Recovered& out) {
  store::Intent record;
  record.rebuilt = why;
  if (head) {
    record.operation = head->operation;
    record.taskId = head->taskId;
    const std::optional<int64_t> id = store::IdOf(head->dirName);
    // The name from the head is used as a folder name below, so it is taken only when it gives an
    // ID, fits that ID and holds no slash. Otherwise dirName stays empty and every stored folder
    // is looked through.
    if (id && store::NamesID(head->dirName, *id) && head->dirName.find('/') == std::string::npos) {
      record.dirName = head->dirName;
    }
  }
  const std::vector<std::string> folders =
      record.dirName.empty() ? store::StoredFolderNames() : std::vector<std::string>{record.dirName};
  for (const std::string& name : folders) {
    store::ScanOutcome scanned = store::RestoreStoreByScan(name);
    out.storeDone.insert(out.storeDone.end(), scanned.done.begin(), scanned.done.end());
    out.trouble.insert(out.trouble.end(), scanned.trouble.begin(), scanned.trouble.end());
  }
  // With an ID from the folder name, the search is kept to that certificate's targets; without
  // one, it covers every configured certificate.
  const std::optional<int64_t> only = store::IdOf(record.dirName);
  for (const config::CertificateConfig& entry : configured.Certificates) {
    if (only && entry.ID != *only) continue;
    if (entryOf(configured, entry.ID) != &entry) continue;  // a later entry of the same id is never installed
    for (const config::Installation& target : entry.Installations) {
      const installers::Kind* kind = installers::Find(target.Type);
      if (kind == nullptr || kind->destinations.empty()) continue;
      // Starts as preparing, for which settle does no more than remove fresh files. That stands
      // only if no previous file turns up among the destinations.
      store::TargetPlace place{.target = target.ID,
                               .type = target.Type,
                               .certificate = entry.ID,
                               .phase = std::string(store::kPreparing)};
      for (const Placed& p : destinationsOf({&entry, &target, kind})) {
        auto found = store::FindLeftFiles(p.destination, p.dir, p.name);
        if (!found) {
          out.trouble.push_back(found.error().Message());
        } else if (*found) {
          // One previous file is enough to turn the whole target to a rollback. With three files
          // found and a previous one for the second only, all three go to PutBackFiles, and the
          // reload follows because how far the cut run came is unknown.
          if ((*found)->hadOld) {
            place.phase = std::string(store::kRestoring);
            place.after = std::string(store::kAfterReload);
          }
          place.files.push_back(std::move(**found));
        }
      }
      // A target beside which nothing was found gets no place in the record, so settle never sees
      // it; Recover reports it separately when the certificate is known.
      if (!place.files.empty()) record.targets.push_back(std::move(place));
    }
  }
  return record;
}

// The folder the target's certificate is stored under: the record's when it
// is that certificate's.
std::string folderOf(const store::Intent& record, int64_t id) {
  // For another certificate, its stored name is used only when there is exactly one. With none or
  // with several the choice would be a guess, and the record's own folder is returned instead.
  if (store::NamesID(record.dirName, id)) return record.dirName;
  const std::vector<std::string> names = store::StoredNames(id);
  return names.size() == 1 ? names.front() : record.dirName;
}

// Keeps the end of what the target's programs wrote, as InstallAll does.
installers::Host keeping(const Deps& deps, store::Operation& operation, std::string& tail) {
  installers::Host host = deps.host;
  host.operation = &operation;
  // The lambda holds references to deps.host.run and to the caller's tail, so both must outlive
  // the returned host. The tail is cut again after each program, which lets it span several
  // programs without growing with each one.
  host.run = [&run = deps.host.run, &tail](const std::string& name, const std::vector<std::string>& args,
                                           console::Output output) {
    console::CommandResult r = run(name, args, output);
    tail = store::OutputTail(tail + r.output);
    return r;
  };
  return host;
}

// Writes the front target's phase; a rollback goes ahead without it (see
// store::Operation), the failure told.
void recordRestoring(store::Operation& operation, std::string_view after) {
  // The phase is saved before any previous file moves. If a second stop comes in the middle of the
  // rollback, the next start enters settle's restoring branch, and `after` tells it whether a
  // reload is due.
  store::TargetPlace& t = operation.Record().targets.front();
  t.phase = std::string(store::kRestoring);
  t.after = std::string(after);
  if (auto saved = operation.Save(); !saved) {
    PrintError("record the recovery: " + Escaped(saved.error().Message()) +
                   "; the previous files go back all the same\n",
               Level::Error);
  }
}

// One target of the record (the front of the operation's targets) brought to one pair.
RecoveredTarget settle(const config::CertificatesConfig& configured, store::Operation& operation,
                       const Deps& deps, std::string& output) {
  const store::Intent& record = operation.Record();
  // A copy, because recordRestoring changes the front place while Finish runs, and the file list
  // is still needed afterwards.
  store::TargetPlace t = record.targets.front();
  RecoveredTarget done{.id = t.target, .type = t.type, .outcome = "", .ok = false};
  auto c = configuredOf(configured, record, t);
  // A target that no longer matches the configuration is left untouched, with ok false. Recover
  // still takes it off the list, so it cannot hold up the others.
  if (!c) {
    done.outcome = "left as found: " + c.error().Message();
    return done;
  }
  const installers::Host host = keeping(deps, operation, output);
  const std::string reload = Setting(*c->target, "reload");
  if (t.phase == store::kPreparing) {
    for (const store::FilePlace& f : t.files) store::RemoveFresh(f);
    done.outcome = "nothing had been placed yet; its files are as they were";
    return done;
  }
  // A rollback that was under way is carried through, never turned round to the new files. Here ok
  // stays false even when all goes well, since it stands for the new files being in use.
  if (t.phase == store::kRestoring) {
    std::string trouble = store::PutBackFiles(t.files);
    for (const store::FilePlace& f : t.files) store::RemoveFresh(f);
    if (!trouble.empty()) {
      done.outcome = "previous files could not be put back: " + trouble;
    } else if (t.after == store::kAfterReload) {
      const std::string again = installers::ReloadAfterRestoring(reload, host.run);
      // An empty result means that the reload worked. Otherwise the first two characters are
      // dropped, as this text brings its own separator; a result of one character would make
      // substr throw.
      done.outcome =
          "previous files put back; " + (again.empty() ? std::string("reloaded") : again.substr(2));
    } else {
      done.outcome = "previous files put back; the reload was not run (the configuration test had failed)";
    }
    return done;
  }
  // Placed, tested or reloaded: the new files stand and what follows them runs again.
  std::string trouble;
  // Every file is tried even after one has failed, so that the outcome names all the reasons. A
  // single failure then sends the whole target back, because a certificate and a key from
  // different sets would not work together.
  for (const store::FilePlace& f : t.files) {
    if (std::string why = store::PutForward(f); !why.empty()) trouble += (trouble.empty() ? "" : "; ") + why;
  }
  if (!trouble.empty()) {
    std::string back = store::PutBackFiles(t.files);
    done.outcome = "the new files could not all be put in place (" + trouble + "); " +
                   (back.empty() ? "previous files put back; reload not run"
                                 : "previous files could not be put back: " + back);
    return done;
  }
  auto after =
      installers::AfterPlacingOf(*c->kind, *c->target, store::LocationOf(folderOf(record, c->entry->ID)));
  // Without the steps that follow placing, the new files stay and their previous copies are
  // dropped, but nothing is tested or reloaded and ok remains false.
  if (!after) {
    for (const store::FilePlace& f : t.files) {
      if (std::string why = store::DropPrevious(f); !why.empty())
        trouble += (trouble.empty() ? "" : "; ") + why;
    }
    done.outcome = "new files kept; " + after.error().Message() + "; reload not run" +
                   (trouble.empty() ? "" : " (" + trouble + ")");
    return done;
  }
  bool putBack = false;
  // The callback runs only if Finish decides to roll back; its argument is the stage recorded as
  // `after`. The previous copies must still exist at this point, which is why they are dropped
  // only after Finish has returned.
  auto finished = installers::Finish(*c->kind, *c->target, *after, host, [&](std::string_view after) {
    putBack = true;
    recordRestoring(operation, after);
    return store::PutBackFiles(t.files);
  });
  // Asks whether a rollback ran, not whether Finish succeeded: after a failure without a rollback
  // the new files stand, and the previous copies go just as they do after a success.
  if (!putBack) {
    for (const store::FilePlace& f : t.files) {
      if (std::string why = store::DropPrevious(f); !why.empty())
        trouble += (trouble.empty() ? "" : "; ") + why;
    }
  }
  const std::string steps = std::string(Setting(*c->target, "test").empty() ? "" : "tested, ") + "reloaded" +
                            (after->policy.verify ? " and verified" : "");
  if (finished) {
    // A previous copy that could not be dropped makes the target not ok, although its new files
    // were reloaded.
    done.ok = trouble.empty();
    done.outcome =
        "new files kept; " + steps + " at the next start" + (trouble.empty() ? "" : " (" + trouble + ")");
  } else {
    done.outcome =
        std::string(c->kind->label) + " install failed at the next start: " + finished.error().Message();
  }
  return done;
}

}  // namespace

// Joins the parts with a colon before the first and semicolons between the rest. With no parts at
// all it reads "interrupted by a stop; at the next start: nothing had changed yet". `undone` shows
// only together with `sets`.
std::string Recovered::Message() const {
  std::string m = "interrupted by a stop; ";
  if (!rebuilt.empty())
    m += "its record could not be followed (" + rebuilt + ") and what the agent makes was looked for; ";
  m += "at the next start";
  std::vector<std::string> parts;
  if (sets && undone)
    parts.push_back("the new key and CSR were set aside as the backup and the previous pair is live again");
  if (sets && !undone)
    parts.push_back("the new sets are live, each whole (the sets they replaced are the backup)");
  parts.insert(parts.end(), storeDone.begin(), storeDone.end());
  for (const RecoveredTarget& t : targets) parts.push_back(t.id + " (" + t.type + "): " + t.outcome);
  for (const std::string& t : trouble) parts.push_back("not done: " + t);
  if (parts.empty()) parts.push_back("nothing had changed yet");
  for (size_t i = 0; i < parts.size(); ++i) m += (i == 0 ? ": " : "; ") + parts[i];
  return m;
}

Result<std::optional<Recovered>> Recover(const config::CertificatesConfig& configured, const Deps& deps) {
  auto left = store::ReadIntent();
  if (!left) return Fail(left.error());
  if (!*left) {
    store::SweepPending(nullptr);
    return std::optional<Recovered>();
  }
  Recovered done;
  store::Intent record;
  std::string why;
  // A record that was read whole can still fail either check; `why` then becomes non-empty, which
  // is the one sign that sends it to rebuild.
  if ((*left)->whole) {
    record = std::move(*(*left)->whole);
    if (auto store = store::CheckStorePart(record); !store) {
      why = store.error().Message();
    } else if (auto targets = checkTargets(configured, record); !targets) {
      why = targets.error().Message();
    }
  } else {
    why = (*left)->unreadable;
  }
  if (!why.empty()) {
    std::optional<store::IntentHead> head = (*left)->head;
    // The whole record was moved out of `left` above, so its head is made from the moved-to copy.
    if ((*left)->whole) head = store::IntentHead{record.operation, record.taskId, record.dirName};
    record = rebuild(configured, head, why, done);
    // Written over the one that could not be followed, before any target
    // file moves: a second kill finishes the same work.
    if (auto written = store::WriteIntent(record); !written) {
      done.trouble.push_back("the rebuilt record was not written: " + written.error().Message());
    }
  }
  done.operation = record.operation;
  done.taskId = record.taskId;
  done.dirName = record.dirName;
  done.rebuilt = record.rebuilt;
  // The store comes before the targets, since settle takes the locations for the steps after
  // placing from it. A failure returns here, before any target file has been touched.
  auto completed = store::CompleteStorePart(record);
  if (!completed) return Fail(Error::Prefixed("recover " + store::IntentFile() + ": ", completed.error()));
  done.sets = completed->sets;
  done.undone = completed->undone;

  store::Operation operation(record);
  while (!operation.Record().targets.empty()) {
    const auto start = Clock::now();
    // A copy, needed for the outcome recorded below whatever settle does to the front place.
    const store::TargetPlace t = operation.Record().targets.front();
    std::string output;
    RecoveredTarget settled = settle(configured, operation, deps, output);
    if (deps.record) {
      const std::optional<int64_t> id = certificateOf(record, t);
      deps.record(id ? folderOf(record, *id) : record.dirName, t.target,
                  store::LastInstall{
                      .At = FormatUTC(deps.now()),
                      .TaskID = record.taskId,
                      .Ok = settled.ok,
                      .Message = settled.ok ? "interrupted by a stop; " + settled.outcome
                                            : "interrupted by a stop: " + settled.outcome,
                      .DurationMs =
                          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
                      .Output = std::move(output),
                      .Interrupted = !settled.ok});
    }
    done.targets.push_back(std::move(settled));
    // The target is settled and recorded: the record says so before the next.
    operation.Record().targets.erase(operation.Record().targets.begin());
    if (auto saved = operation.Save(); !saved) {
      done.trouble.push_back("record the recovery: " + saved.error().Message());
    }
  }
  // With the record unreadable, the certificate's other targets are shown
  // as cut too, until an installation succeeds: what reached them is not known.
  if (!record.rebuilt.empty()) {
    const std::optional<int64_t> id = store::IdOf(record.dirName);
    const config::CertificateConfig* entry = id ? entryOf(configured, *id) : nullptr;
    // The conditional yields a copy of the list, or an empty one when no certificate is known; the
    // copy lives as long as the loop.
    for (const config::Installation& i : entry ? entry->Installations : std::vector<config::Installation>{}) {
      if (std::any_of(done.targets.begin(), done.targets.end(),
                      [&](const RecoveredTarget& t) { return t.id == i.ID; }))
        continue;
      RecoveredTarget untouched{
          .id = i.ID, .type = i.Type, .outcome = "nothing of the agent's was found beside its files"};
      if (deps.record) {
        deps.record(record.dirName, i.ID,
                    store::LastInstall{.At = FormatUTC(deps.now()),
                                       .TaskID = record.taskId,
                                       .Ok = false,
                                       .Message = "interrupted by a stop: " + untouched.outcome,
                                       .DurationMs = 0,
                                       .Output = "",
                                       .Interrupted = true});
      }
      done.targets.push_back(std::move(untouched));
    }
  }
  // A rebuilt record without a folder belongs to no single certificate, so the pending sets of all
  // are swept; in the other cases the record guides the sweep.
  if (record.rebuilt.empty() || !record.dirName.empty()) {
    store::SweepPending(&record);
  } else {
    store::SweepAllPending();
  }
  operation.Release();
  return std::optional<Recovered>(std::move(done));
}

}  // namespace quendril::targets

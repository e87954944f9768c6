// The road from a target to the host that every caller takes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "app/installers/configtest.hpp"
#include "app/installers/kinds.hpp"
#include "app/installers/ownership.hpp"
#include "app/installers/reload.hpp"
#include "app/installers/settings.hpp"
#include "app/paths/paths.hpp"
#include "app/store/datafile.hpp"
#include "app/store/intent.hpp"
#include "app/utils/fd/fd.hpp"
#include "app/utils/file/file.hpp"
#include "app/utils/file/replace.hpp"
#include "app/utils/print/print.hpp"

namespace quendril::installers {
namespace {

std::string missingText(const Key& key) {
  if (!key.missing.empty()) return std::string(key.missing);
  return "missing " + std::string(key.name) + " in installation config";
}

// The required keys, but those asked for after placing, in the table's order.
Result<void> requireKeys(const Kind& kind, const config::Installation& target, bool afterPlacing) {
  for (const Key& k : kind.keys) {
    if (k.required && k.askedAfterPlacing == afterPlacing && InEffect(k, target) &&
        Setting(target, std::string(k.name)).empty()) {
      return Fail(Error(missingText(k)));
    }
  }
  return {};
}

// A stored file copied into a fresh file beside its destination, flushed;
// nothing is renamed yet. Failures read as the copy's steps ("open source: ",
// "create destination: ", "copy file: ") behind the destination's label.
Result<file::Replacement> copy(const Destination& d, const std::string& source,
                               const std::string& destination, const FileRights& rights) {
  auto fail = [&](std::string_view step, Error e) {
    return Fail(Error::Prefixed(d.label, Error::Prefixed(step, std::move(e))));
  };
  auto in = store::OpenDataFile(source);
  if (!in) return fail("open source: ", in.error());
  auto out = file::Replacement::Begin(destination, d.creationMode, rights.owner);
  if (!out) return fail("create destination: ", out.error());
  if (auto g = GiveRights(*out, d, rights); !g) return fail("create destination: ", g.error());
  char buf[64 * 1024];
  size_t copied = 0;
  for (;;) {
    ssize_t n = ::read(in->Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("copy file: ", PathError("read", source, errno));
    if (n == 0) break;
    copied += static_cast<size_t>(n);
    if (copied > store::kDataFileLimit)
      return fail("copy file: ",
                  Errorf("read {}: it grew larger than {} bytes", source, store::kDataFileLimit));
    if (auto w = out->Write(std::string_view(buf, static_cast<size_t>(n))); !w)
      return fail("copy file: ", w.error());
  }
  if (auto f = out->Flush(); !f) return fail("copy file: ", f.error());
  return std::move(*out);
}

// Text made from the set, written into a fresh file beside its destination.
Result<file::Replacement> write(const Destination& d, const std::string& content,
                                const std::string& destination, const FileRights& rights) {
  auto out = file::Replacement::Begin(destination, d.creationMode, rights.owner);
  if (!out) return Fail(Error::Prefixed(d.label, out.error()));
  if (auto g = GiveRights(*out, d, rights); !g) return Fail(Error::Prefixed(d.label, g.error()));
  if (auto w = out->Write(content); !w) return Fail(Error::Prefixed(d.label, w.error()));
  if (auto f = out->Flush(); !f) return Fail(Error::Prefixed(d.label, f.error()));
  return std::move(*out);
}

// One destination about to be placed, with where its bytes come from.
struct Planned {
  const Destination* destination;
  std::string path;     // as configured
  std::string source;   // a stored file to copy, or
  std::string content;  // the text to write
};

Result<store::TargetPlace> placeOf(const config::Installation& target, const std::vector<Planned>& plan,
                                   const std::vector<file::Replacement>& prepared) {
  store::TargetPlace place;
  place.target = target.ID;
  place.type = target.Type;
  place.phase = std::string(store::kPlacing);
  for (size_t i = 0; i < prepared.size(); ++i) {
    const file::Replacement& r = prepared[i];
    store::FilePlace f;
    f.destination = plan[i].path;
    f.dir = r.DirPath();
    f.name = r.Name();
    f.temp = r.TempFile();
    f.kept = r.KeptFile();
    f.newIno = static_cast<int64_t>(r.FreshInode());
    struct stat st {};
    if (::fstat(r.DirFd(), &st) == 0) {
      f.dirDev = static_cast<int64_t>(st.st_dev);
      f.dirIno = static_cast<int64_t>(st.st_ino);
    }
    if (r.PreviousFd() >= 0 && ::fstat(r.PreviousFd(), &st) == 0) {
      f.hadOld = true;
      f.oldDev = static_cast<int64_t>(st.st_dev);
      f.oldIno = static_cast<int64_t>(st.st_ino);
      f.oldSize = static_cast<int64_t>(st.st_size);
      f.oldSum = store::ContentSum(r.PreviousFd());
      // Without its content the previous file could not be told from another
      // put under its hidden name: it is not replaced.
      if (f.oldSum.empty())
        return Fail(Error(f.destination + ": the file it replaces could not be read for its record"));
    }
    place.files.push_back(std::move(f));
  }
  return place;
}

// The destinations of `target` with where each one's bytes come from.
Result<std::vector<Planned>> planOf(const Kind& kind, const config::Installation& target,
                                    const store::StoreLocation& location) {
  std::vector<Planned> plan;
  for (const Destination* d : DestinationsOf(kind, target)) {
    Planned p{d, Setting(target, std::string(d->key)), {}, {}};
    if (p.path.empty()) continue;  // an optional file not asked for; a required one was told above
    if (d->content == nullptr) {
      p.source = d->source(location);
      if (p.source.empty()) return Fail(Error(std::string(d->unavailable)));
    }
    plan.push_back(std::move(p));
  }
  for (Planned& p : plan) {
    if (p.destination->content == nullptr) continue;
    auto content = p.destination->content(location, target);
    if (!content) return Fail(content.error());
    p.content = std::move(*content);
  }
  return plan;
}

// What the verification compares with: the first file leads with the
// certificate served (a bundle's key before it is passed over by the reader).
Result<std::string> servedOf(const std::vector<Planned>& plan, const store::StoreLocation& location) {
  if (plan.empty()) return std::string();
  const Destination& lead = *plan.front().destination;
  if (lead.content != nullptr && lead.served == nullptr) return plan.front().content;
  auto text = store::ReadDataFile(lead.served ? lead.served(location) : plan.front().source);
  if (!text) return Fail(Error::Prefixed("read certificate: ", text.error()));
  return std::move(*text);
}

// The record's phase for the target whose turn it is, written.
Result<void> recordPhase(const Host& host, std::string_view phase, std::string_view after = {}) {
  if (host.operation == nullptr || host.operation->Record().targets.empty()) return {};
  store::TargetPlace& place = host.operation->Record().targets.front();
  place.phase = std::string(phase);
  place.after = std::string(after);
  if (auto saved = host.operation->Save(); !saved) {
    return Fail(Error::Prefixed("record the installation: ", saved.error()));
  }
  return {};
}

// Putting back undoes what was done, so it goes ahead when its own record
// could not be written (see store::Operation); the failure is told.
void recordRestoring(const Host& host, std::string_view after) {
  if (auto saved = recordPhase(host, store::kRestoring, after); !saved) {
    PrintError(Escaped(saved.error().Message()) + "; the previous files go back all the same\n",
               Level::Error);
  }
}

// A record that could not be written before the test or the reload: the step
// is not taken and the previous files go back, so that nothing of the
// target's has changed.
Result<void> notTaken(const Error& why, const PutBack& putBack) {
  return Fail(Error(why.Message() + PutBackWords(putBack()) + "; the reload was not run"));
}

Result<void> placeAndReload(const Kind& kind, const config::Installation& target,
                            const store::StoreLocation& location, const Host& host) {
  if (auto r = requireKeys(kind, target, false); !r) return r;
  auto planned = planOf(kind, target, location);
  if (!planned) return Fail(planned.error());
  std::vector<Planned>& plan = *planned;
  auto policy = ReloadPolicyOf(target);
  if (!policy) return Fail(policy.error());
  auto rights = FileRightsOf(target);
  if (!rights) return Fail(rights.error());
  std::string served;
  if (policy->verify) {
    auto text = servedOf(plan, location);
    if (!text) return Fail(text.error());
    served = std::move(*text);
  }

  // The files change as a set: every new file is written and flushed before
  // the first rename, so that a failure (a full disk, an unreadable key) leaves
  // the certificate and its key as they were, never a new certificate beside
  // the old key, which the next restart of the server would refuse.
  // The destinations are recorded before any fresh file is made beside them,
  // so that a kill while they are written leaves none behind after the next start.
  store::Operation* operation = host.operation;
  if (operation != nullptr) {
    store::TargetPlace place;
    place.target = target.ID;
    place.type = target.Type;
    place.phase = std::string(store::kPreparing);
    for (const Planned& p : plan) {
      store::FilePlace f;
      f.destination = p.path;
      auto resolved = file::ResolvedDir(p.path);
      f.dir = resolved ? resolved->first : paths::Dir(p.path);
      f.name = resolved ? resolved->second : std::string(std::filesystem::path(p.path).filename());
      place.files.push_back(std::move(f));
    }
    operation->Record().targets = {std::move(place)};
    if (auto saved = operation->Save(); !saved) {
      operation->Record().targets.clear();
      return Fail(Error::Prefixed("record the installation: ", saved.error()));
    }
  }
  std::vector<file::Replacement> prepared;
  for (const Planned& p : plan) {
    auto r = p.destination->content != nullptr ? write(*p.destination, p.content, p.path, *rights)
                                               : copy(*p.destination, p.source, p.path, *rights);
    if (!r) return Fail(r.error());
    prepared.push_back(std::move(*r));
  }
  // Before the first rename, the record of what is about to move, so that a
  // kill or a stop part-way is completed at the next start.
  if (operation != nullptr) {
    auto place = placeOf(target, plan, prepared);
    if (!place) return Fail(Error::Prefixed("record the installation: ", place.error()));
    operation->Record().targets = {std::move(*place)};
    if (auto saved = operation->Save(); !saved) {
      return Fail(Error::Prefixed("record the installation: ", saved.error()));
    }
  }
  for (size_t i = 0; i < prepared.size(); ++i) {
    if (auto c = prepared[i].Commit(); !c) {
      recordRestoring(host, store::kAfterTest);
      for (size_t j = i; j-- > 0;) static_cast<void>(prepared[j].Restore());
      const Destination& d = *plan[i].destination;
      if (d.content != nullptr) return Fail(Error::Prefixed(d.label, c.error()));
      return Fail(Error::Prefixed(d.label, Error::Prefixed("copy file: ", c.error())));
    }
  }
  return Finish(kind, target, AfterPlacing{*policy, std::move(served)}, host, [&](std::string_view after) {
    return PutBackPlaced(prepared, [&] { recordRestoring(host, after); });
  });
}

}  // namespace

Result<AfterPlacing> AfterPlacingOf(const Kind& kind, const config::Installation& target,
                                    const store::StoreLocation& location) {
  auto policy = ReloadPolicyOf(target);
  if (!policy) return Fail(policy.error());
  AfterPlacing after{*policy, ""};
  if (policy->verify) {
    auto plan = planOf(kind, target, location);
    if (!plan) return Fail(plan.error());
    auto served = servedOf(*plan, location);
    if (!served) return Fail(served.error());
    after.served = std::move(*served);
  }
  return after;
}

Result<void> Finish(const Kind& kind, const config::Installation& target, const AfterPlacing& after,
                    const Host& host, const std::function<std::string(std::string_view after)>& putBack) {
  const PutBack afterTest = [&] { return putBack(store::kAfterTest); };
  const PutBack afterReload = [&] { return putBack(store::kAfterReload); };
  if (auto r = requireKeys(kind, target, true); !r) return r;
  if (!Setting(target, keys::kTest).empty()) {
    if (auto saved = recordPhase(host, store::kTesting); !saved) return notTaken(saved.error(), afterTest);
  }
  if (auto t = RunTest(kind.type, target, after.policy, afterTest, host.run); !t) return t;
  if (auto saved = recordPhase(host, store::kReloading); !saved) return notTaken(saved.error(), afterTest);
  return Reload(kind.type, Setting(target, keys::kReload), after.policy, afterReload, after.served, host.run,
                host.pace);
}

Result<void> Install(const Kind& kind, const config::Installation& target,
                     const store::StoreLocation& location, const Host& host) {
  if (kind.steps != nullptr) return kind.steps(target, location, host);
  auto done = placeAndReload(kind, target, location, host);
  // The target's hidden names are gone with its turn: nothing of it is left
  // to recover, which the record says before the next step.
  if (host.operation != nullptr && !host.operation->Record().targets.empty()) {
    host.operation->Record().targets.clear();
    if (auto saved = host.operation->Save(); !saved && done) {
      return Fail(Error::Prefixed(
          "the files are in place, but the end of the installation was not recorded: ", saved.error()));
    }
  }
  return done;
}

}  // namespace quendril::installers

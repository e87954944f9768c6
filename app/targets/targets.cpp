/*
 * Installs a certificate's stored files on its configured targets, in their configured order, and
 * tells and records how each one went. InstallAll gives each target a host that keeps the end of
 * its programs' output; a failure is counted and the next target still has its turn. Tell prints
 * one result, with OutputEnd cutting the output down to its last lines. ServedSets only reads: it
 * compares what the targets hold with the live and backup sets, which is what a StorePlan is
 * decided from.
 */
#include "app/targets/targets.hpp"

#include "app/installers/settings.hpp"
#include "app/store/store.hpp"
#include "app/utils/file/replace.hpp"
#include "app/utils/print/print.hpp"
#include "app/utils/utc/utc.hpp"

namespace quendril::targets {
namespace {

using Clock = std::chrono::steady_clock;

int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The host a target's installer gets: the given one, with the end of every
// program's output kept for the target's record.
installers::Host keepingOutput(const installers::Host& host, std::string& tail) {
  installers::Host keeping = host;
  // Holds references to the given host's run and to the tail, so both must outlive the returned
  // host; InstallAll keeps its output string alive for the whole turn of the target.
  keeping.run = [&run = host.run, &tail](const std::string& name, const std::vector<std::string>& args,
                                         console::Output output) {
    console::CommandResult r = run(name, args, output);
    tail = store::OutputTail(tail + r.output);
    return r;
  };
  return keeping;
}

// Whether every file `target` places holds what the set at `location` gives.
bool holds(const installers::Kind& kind, const config::Installation& target,
           const store::StoreLocation& location) {
  // Stays false when no destination has a path, so a target that places nothing is not counted as
  // serving a set. A file that cannot be read or compared counts as not held.
  bool any = false;
  for (const installers::Destination* d : installers::DestinationsOf(kind, target)) {
    const std::string path = installers::Setting(target, std::string(d->key));
    if (path.empty()) continue;
    auto held = file::ReadPlaced(path, file::kReadPlacedLimit);
    if (!held) return false;
    auto same = installers::Holds(*d, location, target, *held);
    if (!same || !*same) return false;
    any = true;
  }
  return any;
}

}  // namespace

Served ServedSets(const config::CertificateConfig& entry, std::string_view dirName) {
  const store::StoreLocation live = store::LocationOf(dirName), backup = store::BackupLocationOf(dirName);
  // A restore without the key, or a key made since, pairs a set with the other key.
  store::StoreLocation liveOtherKey = live, backupOtherKey = backup;
  // Four pairings are tried in all. With live certificate files beside the backup's key, for
  // example, a target counts as serving the live set, because the certificate files decide which
  // set it is.
  liveOtherKey.PrivateKeyFile = backup.PrivateKeyFile;
  backupOtherKey.PrivateKeyFile = live.PrivateKeyFile;
  Served served;
  for (const config::Installation& target : entry.Installations) {
    const installers::Kind* kind = installers::Find(target.Type);
    if (kind == nullptr || kind->destinations.empty()) continue;
    served.live = served.live || holds(*kind, target, live) || holds(*kind, target, liveOtherKey);
    served.backup = served.backup || holds(*kind, target, backup) || holds(*kind, target, backupOtherKey);
  }
  return served;
}

std::string OutputEnd(std::string_view output) {
  std::vector<std::string_view> lines;
  size_t bytes = 0;
  size_t end = output.size();
  // Walks back line by line and skips blank ones: "a\n\nb\n" gives b, then a, and is joined as
  // "a\nb". The limits are tested before a line is taken, so the last one taken may go over the
  // byte limit and is trimmed below.
  while (end > 0 && lines.size() < kToldLines && bytes < kToldBytes) {
    const size_t start = output.rfind('\n', end - 1);
    const size_t from = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = output.substr(from, end - from);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    if (!line.empty()) {
      lines.push_back(line);
      bytes += line.size() + 1;
    }
    if (start == std::string_view::npos) break;
    end = start;
  }
  std::string joined;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    joined += (joined.empty() ? "" : "\n") + std::string(*it);
  if (joined.size() > kToldBytes) {
    // Cuts at the front, as the end of the output matters most. If the cut falls on the second
    // byte of a two-byte character, it moves on by one and drops that character whole. The mark
    // put in front adds three bytes beyond the limit.
    size_t cut = joined.size() - kToldBytes;
    // Not inside a UTF-8 sequence: continuation bytes are 10xxxxxx.
    while (cut < joined.size() && (static_cast<unsigned char>(joined[cut]) & 0xC0) == 0x80) ++cut;
    joined = "\xE2\x80\xA6" + joined.substr(cut);
  }
  return Escaped(joined);
}

void Tell(int64_t certId, const task::InstallationResult& result, std::string_view output) {
  const std::string who = "certificate " + std::to_string(certId) + ", target " + Escaped(result.ID) + " (" +
                          Escaped(result.Type) + ")";
  // An empty message is how a result says that it succeeded; InstallAll keeps to this by giving
  // each failure a non-empty text.
  if (result.Message.empty()) {
    Print(who + ": installed\n");
    return;
  }
  std::string line = who + ": " + Escaped(result.Message);
  if (const std::string end = OutputEnd(output); !end.empty()) line += "; its programs' output ends: " + end;
  Print(line + "\n", Level::Error);
}

void Deps::Record(std::string_view dirName, const std::string& target, const store::LastInstall& last) {
  // Only the operator's diagnosis is lost; the task goes on.
  if (auto r = store::RecordInstall(dirName, target, last); !r) {
    PrintError(
        "last installation of " + Escaped(target) + " not recorded: " + Escaped(r.error().Message()) + "\n",
        Level::Warning);
  }
}

Installed InstallAll(const config::CertificateConfig& entry, std::string_view dirName, int64_t taskId,
                     const Deps& deps, const std::optional<Error>& unusable) {
  const store::StoreLocation location = store::LocationOf(dirName);
  Installed done;
  for (const config::Installation& inst : entry.Installations) {
    const auto targetStart = Clock::now();
    const installers::Kind* kind = installers::Find(inst.Type);
    task::InstallationResult result{inst.ID, inst.Type, 0, ""};
    std::string output;
    // An unknown type counts as failed but leaves `ran` and `carried` as they were, since no
    // installer was involved.
    if (kind == nullptr) {
      ++done.failed;
      result.Message = "Unknown installer type: " + inst.Type;
    } else if (unusable) {
      // The given error stands in for each known installer's outcome, and deps.install is not
      // called.
      ++done.failed;
      done.ran = true;
      result.Message = std::string(kind->label) + " install failed: " + unusable->Message();
      done.carried = unusable;
    } else if (auto outcome = deps.install(*kind, inst, location, keepingOutput(deps.host, output));
               outcome) {
      ++done.success;
      done.ran = true;
      // `carried` follows the latest target of a known type: a failure and then a success leave it
      // empty, while a success and then a failure leave that failure's error.
      done.carried.reset();
    } else {
      ++done.failed;
      done.ran = true;
      result.Message = std::string(kind->label) + " install failed: " + outcome.error().Message();
      done.carried = outcome.error();
    }
    result.DurationMs = millisSince(targetStart);
    // Copied here because the string is moved into the record below. Each target adds one entry to
    // both outputs and results, so the same index in the two belongs to the same target.
    done.outputs.push_back(output);
    if (deps.record) {
      deps.record(dirName, inst.ID,
                  store::LastInstall{.At = FormatUTC(deps.now()),
                                     .TaskID = taskId,
                                     .Ok = result.Message.empty(),
                                     .Message = result.Message,
                                     .DurationMs = result.DurationMs,
                                     .Output = std::move(output)});
    }
    done.results.push_back(std::move(result));
  }
  return done;
}

}  // namespace quendril::targets

#include "app/status/status.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <optional>
#include <utility>

#include "app/config/certificates.hpp"
#include "app/installers/kinds.hpp"
#include "app/installers/settings.hpp"
#include "app/json/json.hpp"
#include "app/paths/paths.hpp"
#include "app/status/pem.hpp"
#include "app/store/store.hpp"
#include "app/utils/file/file.hpp"
#include "app/utils/print/print.hpp"

namespace quendril::status {
namespace {

namespace fs = std::filesystem;
using installers::Setting;

// The ID at the end of a store directory's name ("{name}_{id}").
std::optional<int64_t> idOf(const std::string& dirName) {
  size_t underscore = dirName.rfind('_');
  if (underscore == std::string::npos) return std::nullopt;
  const char* first = dirName.data() + underscore + 1;
  const char* last = dirName.data() + dirName.size();
  int64_t id = 0;
  auto [end, ec] = std::from_chars(first, last, id);
  if (ec != std::errc() || end != last || first == last) return std::nullopt;
  return id;
}

std::string utc(std::chrono::system_clock::time_point t, const char* format) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char text[64];
  size_t n = std::strftime(text, sizeof text, format, &tm);
  return std::string(text, n);
}

// A destination and what it must hold for the stored set.
struct Placed {
  std::string destination;
  Result<std::string> content;
};

// The files a target of a file-writing kind places on the host, or nothing
// when its state cannot be told from files: a kind that writes none, or a
// destination it needs left empty.
std::optional<std::vector<Placed>> placedFiles(const config::Installation& target,
                                               const store::StoreLocation& location) {
  const installers::Kind* kind = installers::Find(target.Type);
  if (kind == nullptr || kind->destinations.empty()) return std::nullopt;
  std::vector<Placed> placed;
  for (const installers::Destination* d : installers::DestinationsOf(*kind, target)) {
    const std::string path = Setting(target, std::string(d->key));
    if (path.empty()) {
      const installers::Key* key = installers::KeyOf(*kind, d->key);
      if (key != nullptr && key->required) return std::nullopt;
      continue;
    }
    placed.push_back({path, d->content(location)});
  }
  return placed;
}

std::string keyState(const store::StoreLocation& location, const std::string& certPem) {
  auto key = ReadWholeFile(location.PrivateKeyFile);
  if (!key) return key.error().Code() == ENOENT ? "missing" : key.error().Message();
  auto matches = KeyMatches(certPem, *key);
  if (!matches) return location.PrivateKeyFile + ": " + matches.error().Message();
  return *matches ? "matches" : "does not match";
}

}  // namespace

std::string TargetState(const config::Installation& target, const store::StoreLocation& location) {
  auto placed = placedFiles(target, location);
  if (!placed) return "unknown";
  bool missing = false, differs = false;
  for (const Placed& p : *placed) {
    if (!p.content) return "unknown";
    auto held = ReadWholeFile(p.destination);
    if (!held && held.error().Code() == ENOENT) {
      missing = true;
    } else if (!held) {
      return "unknown";
    } else if (*held != *p.content) {
      differs = true;
    }
  }
  if (missing) return "missing";
  return differs ? "differs" : "installed";
}

Findings Gather(const config::CertificatesConfig& targets, std::chrono::system_clock::time_point now) {
  Findings found;
  const fs::path root = paths::Join({paths::BaseDir(), "data/certificates"});
  std::error_code ec;
  std::vector<std::string> dirNames;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) dirNames.push_back(it->path().filename().string());
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    found.problems.push_back(PathError("read", root.string(), ec.value()).Message());
  }
  std::sort(dirNames.begin(), dirNames.end());
  for (const std::string& dirName : dirNames) {
    auto id = idOf(dirName);
    if (!id) {
      found.problems.push_back((root / dirName).string() +
                               ": not a certificate directory (no _ID at the end)");
      continue;
    }
    const store::StoreLocation location = store::LocationOf(dirName);
    auto pem = ReadWholeFile(location.CertFile);
    if (!pem) {
      found.problems.push_back(pem.error().Message());
      continue;
    }
    auto facts = ReadCertificate(*pem);
    if (!facts) {
      found.problems.push_back(location.CertFile + ": " + facts.error().Message());
      continue;
    }
    Stored s;
    s.dirName = dirName;
    s.record.ID = *id;
    s.record.CommonName = facts->CommonName;
    s.record.Serial = facts->Serial;
    s.record.NotAfter = utc(facts->NotAfter, "%Y-%m-%dT%H:%M:%SZ");
    s.record.DaysLeft = std::chrono::floor<std::chrono::days>(facts->NotAfter - now).count();
    s.key = keyState(location, *pem);
    s.record.KeyMatches = s.key == "matches";
    for (const auto& entry : targets.Certificates) {
      if (entry.ID != *id) continue;
      for (const auto& target : entry.Installations) {
        s.record.Targets.push_back({target.ID, target.Type, TargetState(target, location)});
      }
      break;  // later entries of the same ID are never used
    }
    found.certificates.push_back(std::move(s));
  }
  std::sort(found.certificates.begin(), found.certificates.end(), [](const Stored& a, const Stored& b) {
    return std::pair(a.record.ID, a.dirName) < std::pair(b.record.ID, b.dirName);
  });
  return found;
}

std::string Text(const Findings& findings) {
  if (findings.certificates.empty()) {
    return "no certificates stored under " + Escaped(paths::Join({paths::BaseDir(), "data/certificates"})) +
           "\n";
  }
  std::string out;
  for (const Stored& s : findings.certificates) {
    const Certificate& c = s.record;
    if (!out.empty()) out += "\n";
    out += std::to_string(c.ID) + " " + (c.CommonName.empty() ? "(no common name)" : Escaped(c.CommonName)) +
           "\n";
    out += "  serial   " + c.Serial + "\n";
    // NotAfter is ours (written above), the date is shown as a person reads it.
    std::string date = c.NotAfter.substr(0, 10) + " " + c.NotAfter.substr(11, 8) + " UTC";
    if (c.DaysLeft < 0) {
      out += "  expired  " + date + ", " + Counted(-c.DaysLeft, "day") + " ago  \xE2\x9A\xA0\xEF\xB8\x8F\n";
    } else {
      out += "  expires  " + date + ", " + Counted(c.DaysLeft, "day") + " left";
      if (c.DaysLeft < kRenewSoonDays) {
        out += "  \xE2\x9A\xA0\xEF\xB8\x8F under " + std::to_string(kRenewSoonDays) + " days";
      }
      out += "\n";
    }
    out += "  key      " + Escaped(s.key) + "\n";
    if (c.Targets.empty()) out += "  target   none configured for " + std::to_string(c.ID) + "\n";
    for (const Target& t : c.Targets) {
      out += "  target   " + Escaped(t.ID) + " (" + Escaped(t.Type) + "): " + t.State + "\n";
    }
  }
  return out;
}

std::string Json(const Findings& findings) {
  Report report;
  for (const Stored& s : findings.certificates) report.Certificates.push_back(s.record);
  return json::Marshal(report) + "\n";
}

int Run(bool json) {
  std::vector<std::string> problems;
  config::CertificatesConfig targets;
  if (auto loaded = config::LoadCertificatesConfig(paths::CertConfigYaml()); loaded) {
    targets = std::move(*loaded);
  } else {
    problems.push_back(loaded.error().Message() + " (targets not shown)");
  }
  Findings found = Gather(targets, std::chrono::system_clock::now());
  problems.insert(problems.begin(), found.problems.begin(), found.problems.end());
  Print(json ? Json(found) : Text(found));
  for (const std::string& p : problems) PrintError("status: " + Escaped(p) + "\n");
  return problems.empty() ? 0 : 1;
}

}  // namespace quendril::status

/*
 * Keeps one file per task in the reports folder, with the file name as the index: the task id goes
 * into the name on writing and is parsed back out on listing. Writing makes the folder when it is
 * absent; listing opens it the same way but does not make it. Nothing is held in memory between
 * calls, so each call answers from the disk.
 */
#include "app/store/reports.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "app/paths/paths.hpp"
#include "app/store/datafile.hpp"
#include "app/store/disk.hpp"
#include "app/store/layout.hpp"

namespace quendril::store {
namespace {

std::string nameOf(int64_t taskId) { return std::to_string(taskId) + ".json"; }

Result<Fd> reportsDir(bool make) {
  const std::string dir = ReportsDir();
  if (make) {
    // mkdir makes one level only, so the data folder has to stand first. EEXIST is the normal case
    // after the first report.
    if (auto made = MakeDirs(DataDir()); !made) return Fail(made.error());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(PathError("mkdir", dir, errno));
  }
  return OpenOwnDir(dir);
}

}  // namespace

Result<void> KeepReport(int64_t taskId, std::string_view body) {
  auto dir = reportsDir(true);
  if (!dir) return Fail(dir.error());
  return WriteWholeAt(dir->Get(), ReportsDir(), nameOf(taskId), body);
}

bool ReportKept(int64_t taskId) {
  // lstat does not follow a link, and the contents are not looked at.
  struct stat st {};
  return ::lstat(paths::Join({ReportsDir(), nameOf(taskId)}).c_str(), &st) == 0;
}

std::vector<KeptReport> KeptReports(std::vector<std::string>& problems) {
  std::vector<KeptReport> kept;
  auto dir = reportsDir(false);
  if (!dir) {
    // A folder that does not exist means no report is kept, which is no problem to tell.
    if (dir.error().Code() != ENOENT) problems.push_back(dir.error().Message());
    return kept;
  }
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(ReportsDir(), ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  for (const std::string& name : names) {
    if (name.starts_with('.')) continue;  // a write that a kill cut, which the start sweeps
    int64_t id = 0;
    // For a name shorter than five characters the subtraction wraps and substr takes the whole
    // name; the suffix test below then refuses it.
    const std::string_view digits = std::string_view(name).substr(0, name.size() - 5);
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    const std::string path = paths::Join({ReportsDir(), name});
    // Comparing with the rebuilt name refuses other spellings of an id: "007.json" parses to 7,
    // but the name for 7 is "7.json", the one DropReport would remove.
    if (!name.ends_with(".json") || err != std::errc() || end != digits.data() + digits.size() ||
        nameOf(id) != name) {
      problems.push_back(path + " is not a report the agent keeps; left alone");
      continue;
    }
    auto body = ReadDataFile(path);
    if (!body) {
      problems.push_back(body.error().Message() + "; left alone");
      continue;
    }
    kept.push_back({id, std::move(*body)});
  }
  std::sort(kept.begin(), kept.end(),
            [](const KeptReport& a, const KeptReport& b) { return a.taskId < b.taskId; });
  return kept;
}

Result<void> DropReport(int64_t taskId) {
  const std::string path = paths::Join({ReportsDir(), nameOf(taskId)});
  // A report already gone counts as dropped, so a repeated drop is no failure here.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
  return SyncDir(ReportsDir());
}

}  // namespace quendril::store

/*
 * Keeps, for each stored certificate, one JSON file listing the last installation into each
 * target. RecordInstall reads that list through LastInstalls, changes or appends one entry in
 * memory and hands the whole list to the file replacement. No lock is taken between reading and
 * writing, so callers must keep two writers of one certificate apart or one entry is lost.
 */
#include "app/store/lastinstall.hpp"

#include <cerrno>

#include "app/json/json.hpp"
#include "app/paths/paths.hpp"
#include "app/store/datafile.hpp"
#include "app/store/disk.hpp"
#include "app/store/layout.hpp"
#include "app/utils/file/file.hpp"
#include "app/utils/file/replace.hpp"

namespace quendril::store {
namespace {

struct Records {
  std::vector<TargetInstall> Targets;

  template <class Self, class Visit>
  static void Fields(Self& self, Visit&& visit) {
    visit("targets", self.Targets);
  }
};

}  // namespace

std::string OutputTail(std::string_view output) {
  if (output.size() <= kOutputTail) return std::string(output);
  // With 5000 bytes of output the cut falls at 904; if bytes 904 and 905 are continuation bytes,
  // the copy starts at 906 and holds 4094 bytes.
  size_t from = output.size() - kOutputTail;
  // Continuation bytes (10xxxxxx) belong to a character that began before the cut.
  while (from < output.size() && (static_cast<unsigned char>(output[from]) & 0xC0) == 0x80) ++from;
  return std::string(output.substr(from));
}

Result<std::vector<TargetInstall>> LastInstalls(std::string_view dirName) {
  const std::string file = InstallsFile(dirName);
  auto text = ReadDataFile(file);
  // Only a missing file counts as an empty list; other read errors are passed on.
  if (!text && text.error().Code() == ENOENT) return std::vector<TargetInstall>{};
  if (!text) return Fail(text.error());
  auto value = json::ParseWhole(*text);
  if (!value) return Fail(Error(file + ": " + value.error().Message()));
  auto records = json::Decode<Records>(std::move(*value));
  if (!records) return Fail(Error(file + ": " + records.error().Message()));
  return std::move(records->Targets);
}

Result<void> RecordInstall(std::string_view dirName, const std::string& target, const LastInstall& last) {
  // The name becomes part of a file name, so a slash in it would lead out of the installs
  // directory.
  if (!PathUsable(dirName) || dirName.find('/') != std::string_view::npos) {
    return Fail(Error("not a store directory name: " + std::string(dirName)));
  }
  // A record that cannot be read is replaced rather than kept from being written:
  // the newest outcome is the one an operator needs.
  Records records;
  if (auto known = LastInstalls(dirName); known) records.Targets = std::move(*known);
  bool replaced = false;
  // Changed in place, which keeps the order of first installation.
  for (TargetInstall& t : records.Targets) {
    if (t.Target != target) continue;
    t.Last = last;
    replaced = true;
  }
  if (!replaced) records.Targets.push_back({target, last});
  if (auto made = MakeDirs(InstallsDir()); !made) return made;
  return file::ReplaceWith(InstallsFile(dirName), json::Marshal(records) + "\n", 0600);
}

}  // namespace quendril::store

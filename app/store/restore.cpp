#include "app/store/restore.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "app/paths/paths.hpp"

namespace quendril::store {
namespace {

// Swaps two directory entries of `dir`. Where the file system cannot exchange
// in one step, three renames through a third name do it; a failure between
// them is undone.
Result<void> exchange(const std::string& dir, const char* a, const char* b) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", dir, errno));
  Result<void> done;
  if (::renameat2(fd, a, fd, b, RENAME_EXCHANGE) != 0) {
    const int err = errno;
    if (err != EINVAL && err != ENOSYS) {
      done = Fail(PathError("exchange", paths::Join({dir, a}), err));
    } else if (::renameat(fd, a, fd, ".exchange") != 0) {
      done = Fail(PathError("rename", paths::Join({dir, a}), errno));
    } else if (::renameat(fd, b, fd, a) != 0) {
      done = Fail(PathError("rename", paths::Join({dir, b}), errno));
      ::renameat(fd, ".exchange", fd, a);
    } else if (::renameat(fd, ".exchange", fd, b) != 0) {
      done = Fail(PathError("rename", paths::Join({dir, a}), errno));
    }
  }
  if (done && ::fsync(fd) != 0) done = Fail(PathError("sync", dir, errno));
  ::close(fd);
  return done;
}

}  // namespace

std::vector<std::string> StoredNames(int64_t id) {
  const std::string suffix = "_" + std::to_string(id);
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(paths::Join({paths::BaseDir(), "data/certificates"}), ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > suffix.size() && name.ends_with(suffix) && it->is_directory(ec)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string BackupKeyFile(std::string_view dirName) {
  return paths::Join({paths::PrivateKey(dirName), "backup/key.key"});
}

Result<void> ExchangeWithBackup(std::string_view dirName, bool withKey) {
  const std::string certificateDir = paths::Certificate(dirName);
  if (!paths::Exists(certificateDir, "backup/cert.pem")) {
    return Fail(
        Error("no backup set: " + paths::Join({certificateDir, "backup/cert.pem"}) + " does not exist"));
  }
  if (withKey && !paths::Exists(paths::PrivateKey(dirName), "backup/key.key")) {
    return Fail(Error("no previous key: " + BackupKeyFile(dirName) + " does not exist"));
  }
  if (auto r = exchange(certificateDir, "cert", "backup"); !r) return r;
  if (!withKey) return {};
  if (auto r = exchange(paths::PrivateKey(dirName), "new", "backup"); !r) {
    // The certificates without their key would be worse than the set before.
    (void)exchange(certificateDir, "cert", "backup");
    return r;
  }
  return {};
}

}  // namespace quendril::store

#include "app/store/disk.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/paths/paths.hpp"

namespace quendril::store {
namespace {

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<void> MakeDirs(const std::string& path) {
  if (!paths::Usable(path)) return Fail(PathError("mkdir", path, EINVAL));
  if (isDir(path)) return {};
  std::string parent = paths::Dir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto made = MakeDirs(parent); !made) return made;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    // Lost a race with someone creating it, or it was there all along.
    if (err == EEXIST && isDir(path)) return {};
    return Fail(PathError("mkdir", path, err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

void Rotate(const std::string& dir, const std::string& live, const std::string& marker) {
  if (!paths::Exists(dir, marker)) return;
  const std::string backup = paths::Join({dir, "backup"});
  if (paths::Exists(dir, "backup")) {
    std::error_code ignored;
    std::filesystem::remove_all(backup, ignored);
  }
  std::rename(paths::Join({dir, live}).c_str(), backup.c_str());
}

}  // namespace quendril::store

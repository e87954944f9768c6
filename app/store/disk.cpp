#include "app/store/disk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "app/paths/paths.hpp"
#include "app/utils/fd/fd.hpp"
#include "app/utils/file/file.hpp"
#include "app/utils/file/replace.hpp"

namespace quendril::store {
namespace {

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<void> MakeDirs(const std::string& path) {
  if (!PathUsable(path)) return Fail(PathError("mkdir", path, EINVAL));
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

Result<void> SyncFile(const std::string& path) {
  if (!PathUsable(path)) return Fail(PathError("open", path, EINVAL));
  Fd fd(RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (fd.Get() < 0) return Fail(PathError("open", path, errno));
  if (RetryEintr([&] { return ::fsync(fd.Get()); }) != 0) return Fail(PathError("sync", path, errno));
  return {};
}

Result<void> SyncDir(const std::string& path) {
  if (!PathUsable(path)) return Fail(PathError("open", path, EINVAL));
  Fd fd(RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (fd.Get() < 0) return Fail(PathError("open", path, errno));
  if (RetryEintr([&] { return ::fsync(fd.Get()); }) != 0) return Fail(PathError("sync", path, errno));
  return {};
}

PendingSet::PendingSet(SetDirs sets, std::string pending)
    : sets_(std::move(sets)), pending_(std::move(pending)) {}

PendingSet::PendingSet(PendingSet&& other) noexcept
    : sets_(std::move(other.sets_)), pending_(std::exchange(other.pending_, {})) {}

PendingSet::~PendingSet() {
  if (pending_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(pending_, ignored);
}

Result<PendingSet> PendingSet::Begin(const SetDirs& sets) {
  if (auto made = MakeDirs(sets.dir); !made) return Fail(made.error());
  for (int attempt = 0;; ++attempt) {
    const std::string pending = paths::Join({sets.dir, file::TempName(sets.live, "pending")});
    if (::mkdir(pending.c_str(), 0755) == 0) return PendingSet(sets, pending);
    if (errno != EEXIST || attempt == 16) return Fail(PathError("mkdir", pending, errno));
  }
}

std::string PendingSet::PathOf(std::string_view name) const { return paths::Join({pending_, name}); }

Result<void> PendingSet::Write(std::string_view name, std::string_view content) {
  const std::string path = PathOf(name);
  if (!PathUsable(path)) return Fail(PathError("open", path, EINVAL));
  Fd fd(RetryEintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); }));
  if (fd.Get() < 0) return Fail(PathError("open", path, errno));
  while (!content.empty()) {
    ssize_t n = ::write(fd.Get(), content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("write", path, errno));
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (RetryEintr([&] { return ::fsync(fd.Get()); }) != 0) return Fail(PathError("sync", path, errno));
  // A delayed write error shows at the close on some file systems.
  if (::close(fd.Release()) != 0 && errno != EINTR) return Fail(PathError("write", path, errno));
  return {};
}

Result<void> PendingSet::moveInto(const std::string& liveDir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(pending_, ec)) {
    const std::string name = entry.path().filename().string();
    const std::string to = paths::Join({liveDir, name});
    if (::rename(entry.path().c_str(), to.c_str()) != 0) return Fail(PathError("rename", to, errno));
  }
  if (ec) return Fail(PathError("open", pending_, ec.value()));
  if (auto synced = SyncDir(liveDir); !synced) return synced;
  ::rmdir(pending_.c_str());
  pending_.clear();
  return {};
}

Result<void> PendingSet::Commit() {
  // Files that a program wrote (openssl) are flushed here as well as ours.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(pending_, ec)) {
    if (auto synced = SyncFile(entry.path().string()); !synced) return synced;
  }
  if (ec) return Fail(PathError("open", pending_, ec.value()));
  if (auto synced = SyncDir(pending_); !synced) return synced;

  const std::string liveDir = sets_.LiveDir();
  const std::string backup = sets_.BackupDir();
  if (!paths::Exists(liveDir, sets_.marker)) {
    if (::rename(pending_.c_str(), liveDir.c_str()) == 0) {
      pending_.clear();
    } else if (errno == EEXIST || errno == ENOTEMPTY) {
      // A live set without its marker is used again: the new files join it.
      if (auto moved = moveInto(liveDir); !moved) return moved;
    } else {
      return Fail(PathError("rename", liveDir, errno));
    }
    return SyncDir(sets_.dir);
  }

  if (paths::Exists(sets_.dir, SetDirs::kBackup)) std::filesystem::remove_all(backup, ec);
  if (paths::Exists(sets_.dir, SetDirs::kBackup)) {
    // The old backup would not go, so the live set cannot become it: the new
    // files take their names in the live set, as before.
    if (auto moved = moveInto(liveDir); !moved) return moved;
    return SyncDir(sets_.dir);
  }
  // One exchange keeps a whole set under the live name at every instant.
  if (::renameat2(AT_FDCWD, pending_.c_str(), AT_FDCWD, liveDir.c_str(), RENAME_EXCHANGE) == 0) {
    const std::string former = std::exchange(pending_, {});
    // Should this fail, the former set stays under its hidden name, not lost.
    ::rename(former.c_str(), backup.c_str());
  } else if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
    if (::rename(liveDir.c_str(), backup.c_str()) != 0) return Fail(PathError("rename", liveDir, errno));
    if (::rename(pending_.c_str(), liveDir.c_str()) != 0) {
      const int err = errno;
      ::rename(backup.c_str(), liveDir.c_str());
      return Fail(PathError("rename", liveDir, err));
    }
    pending_.clear();
  } else {
    return Fail(PathError("rename", liveDir, errno));
  }
  return SyncDir(sets_.dir);
}

}  // namespace quendril::store

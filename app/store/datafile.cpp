/*
 * Opens a path first and judges it afterwards by fstat on the descriptor, so the checks speak of
 * the very file that is then read or locked, even if the name is given to another file meanwhile.
 * ReadDataFile takes its descriptor from OpenDataFile and counts the bytes again as it reads,
 * since the size seen at the open says nothing of what is appended later.
 */
#include "app/store/datafile.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/utils/file/file.hpp"

namespace quendril::store {
namespace {

std::string kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

Result<Fd> OpenDataFile(const std::string& path, Use use) {
  const std::string verb = use == Use::Lock ? "lock" : "open";
  if (!PathUsable(path)) return Fail(PathError(verb, path, EINVAL));
  // Read-only whatever the use: flock(2) needs no more, and a FIFO opened so
  // without blocking opens at once (to be refused below) rather than waiting
  // for a writer.
  int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  // Without O_EXCL a lock file that is already there is opened as it is; the mode 0600 counts only
  // when this call makes it.
  if (use == Use::Lock) flags |= O_CREAT;
  Fd fd(RetryEintr([&] { return ::open(path.c_str(), flags, 0600); }));
  if (fd.Get() < 0) return Fail(PathError(verb, path, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(PathError(verb, path, errno));
  auto refuse = [&](const std::string& why) {
    return Fail(Error(
        fmt::format("{} {}: {}; the agent uses only a regular file of its own there", verb, path, why)));
  };
  if (!S_ISREG(st.st_mode)) return refuse(kindOf(st.st_mode));
  // The count is 2 or more with a second hard link, and 0 when the name was removed after the
  // open; both are refused.
  if (st.st_nlink != 1) return refuse(fmt::format("it has {} names (hard links)", st.st_nlink));
  if (st.st_uid != ::geteuid()) return refuse(fmt::format("it is owned by uid {}", st.st_uid));
  if (static_cast<uint64_t>(st.st_size) > kDataFileLimit)
    return refuse(fmt::format("it is larger than {} bytes", kDataFileLimit));
  return fd;
}

Result<std::string> ReadDataFile(const std::string& path) {
  auto fd = OpenDataFile(path);
  if (!fd) return Fail(fd.error());
  std::string text;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd->Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", path, errno));
    if (n == 0) break;
    // Checked before the append, so the text never passes the limit; exactly 16777216 bytes (16 <<
    // 20) are still accepted.
    if (text.size() + static_cast<size_t>(n) > kDataFileLimit)
      return Fail(Error(fmt::format("read {}: it grew larger than {} bytes", path, kDataFileLimit)));
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace quendril::store

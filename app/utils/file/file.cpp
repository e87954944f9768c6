/*
 * Reads a file to its end into memory in chunks of at most 8192 bytes, with no limit on the total.
 */
#include "app/utils/file/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quendril {

Result<std::string> ReadWholeFile(const std::string& path) {
  if (!PathUsable(path)) return Fail(PathError("open", path, EINVAL));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    // Zero bytes mean the end; a short read does not.
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace quendril

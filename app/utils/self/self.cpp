/*
 * Reads the running executable's path from the /proc/self/exe link, and ends the process through
 * _Exit once stdio is flushed.
 */
#include "app/utils/self/self.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "app/utils/print/print.hpp"

namespace quendril {

Result<std::string> ExecutablePath(DeletedMark mark) {
  constexpr const char* self = "/proc/self/exe";
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(self, buf.data(), buf.size());
  if (n < 0) return Fail(PathError("readlink", self, errno));
  // readlink reports no truncation: a count that fills the buffer may be a cut path.
  if (static_cast<size_t>(n) >= buf.size()) return Fail(PathError("readlink", self, ENAMETOOLONG));
  buf.resize(static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (mark == DeletedMark::Strip && buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

void ExitNow(int status, std::string_view line) {
  // _Exit does not flush stdio, so text still buffered would be lost.
  std::fflush(stdout);
  if (!line.empty()) PrintError(line);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace quendril

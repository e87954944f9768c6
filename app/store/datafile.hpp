#pragma once

#include <cstddef>
#include <string>

#include "app/utils/error/error.hpp"
#include "app/utils/fd/fd.hpp"

// Every file the agent opens under data/ (the locks, the stored sets and
// keys, the intent record, the installation records) is opened here. data/
// is the agent's own, but what lies in it is not taken on trust: a FIFO would
// hold the open or the read for ever, a device such as /dev/zero would be read
// without end, a second name (a hard link) would have the agent act on a file
// elsewhere, and a file of another user's is not one the agent wrote. So a file
// is opened without blocking and without following a link, and used only when
// it is a regular file with one name, owned by this process's user, of at most
// kDataFileLimit bytes; anything else fails with one line naming the file.
namespace quendril::store {

// No file the agent keeps is larger than an answer of the server may be.
inline constexpr size_t kDataFileLimit = size_t{16} << 20;

enum class Use {
  Read,  // an existing file; a missing one fails with the code ENOENT
  Lock,  // a lock file, made (0600) when missing
};

// The file at `path`, open for reading, once it passed the checks above.
// Errors read "open PATH: …" ("lock PATH: …" for a lock file) and keep the
// system's error code where the system gave one.
Result<Fd> OpenDataFile(const std::string& path, Use use = Use::Read);

// The whole content of the file at `path`, opened by OpenDataFile; a file that
// grows past kDataFileLimit while it is read fails too.
Result<std::string> ReadDataFile(const std::string& path);

}  // namespace quendril::store

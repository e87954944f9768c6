#include "app/store/intent.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "app/json/json.hpp"
#include "app/paths/paths.hpp"
#include "app/store/datafile.hpp"
#include "app/store/disk.hpp"
#include "app/utils/fd/fd.hpp"
#include "app/utils/file/file.hpp"
#include "app/utils/file/replace.hpp"

namespace quendril::store {
namespace {

constexpr std::string_view kIntentName = ".intent.json";

std::optional<Intent> open;  // the agent thread's or the command's; one writer at a time
bool written = false;        // whether the open one's record is on disk

}  // namespace

std::string ContentSum(int fd) {
  Fd in(RetryEintr([&] {
    return ::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }));
  if (in.Get() < 0) return "";
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) != 1) return "";
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return "";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string IntentFile() { return paths::Join({DataDir(), kIntentName}); }

Result<std::optional<Intent>> ReadIntent() {
  const std::string file = IntentFile();
  auto text = ReadDataFile(file);
  if (!text && text.error().Code() == ENOENT) return std::optional<Intent>();
  if (!text) return Fail(text.error());
  auto value = json::ParseWhole(*text);
  if (!value) return Fail(Error(file + ": " + value.error().Message()));
  auto intent = json::Decode<Intent>(std::move(*value));
  if (!intent) return Fail(Error(file + ": " + intent.error().Message()));
  return std::optional<Intent>(std::move(*intent));
}

Result<void> WriteIntent(const Intent& intent) {
  // Written like every set under data/: in a pending directory of its own, so
  // that no final name there is ever opened for writing.
  const std::string data = DataDir();
  if (auto made = MakeDirs(data); !made) return made;
  std::string pending;
  for (int attempt = 0;; ++attempt) {
    pending = paths::Join({data, file::TempName("intent", "pending")});
    if (::mkdir(pending.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt == 16) return Fail(PathError("mkdir", pending, errno));
  }
  const std::string staged = paths::Join({pending, kIntentName});
  Result<void> done = [&]() -> Result<void> {
    int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(PathError("open", staged, errno));
    std::string text = json::Marshal(intent) + "\n";
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        return Fail(PathError("write", staged, err));
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd) != 0) {
      const int err = errno;
      ::close(fd);
      return Fail(PathError("sync", staged, err));
    }
    if (::close(fd) != 0 && errno != EINTR) return Fail(PathError("write", staged, errno));
    if (::rename(staged.c_str(), IntentFile().c_str()) != 0)
      return Fail(PathError("rename", IntentFile(), errno));
    return SyncDir(data);
  }();
  ::unlink(staged.c_str());
  ::rmdir(pending.c_str());
  return done;
}

Result<void> RemoveIntent() {
  if (::unlink(IntentFile().c_str()) != 0 && errno != ENOENT)
    return Fail(PathError("remove", IntentFile(), errno));
  return SyncDir(DataDir());
}

Operation::Operation(std::string operation, int64_t taskId) {
  if (open) return;
  open = Intent{.operation = std::move(operation), .taskId = taskId};
  written = false;
  opened_ = true;
}

Operation::~Operation() {
  if (!opened_) return;
  open.reset();
  if (written) (void)RemoveIntent();
  written = false;
}

Intent* Operation::Current() { return open ? &*open : nullptr; }

Result<void> Operation::Save() {
  if (!open) return {};
  written = true;  // a record that failed part-way is removed all the same
  return WriteIntent(*open);
}

}  // namespace quendril::store

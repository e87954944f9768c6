/*
 * Keeps the one on-disk record of the operation under way, so that the next start can tell what a
 * kill cut short. An Operation holds the record in memory; Name and Save write it through
 * WriteIntent, and End or the destructor deletes it through RemoveIntent. ReadIntent is the way
 * back in: what it decodes can seed a new Operation, which then counts as already written. The
 * flag written_ decides whether there is anything to delete, so it has to be kept in step with the
 * file.
 */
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
#include "app/utils/print/print.hpp"

namespace quendril::store {
namespace {

constexpr std::string_view kIntentName = ".intent.json";
}  // namespace

std::string ContentSum(int fd) {
  // Opening through /proc gives a new file description with its own offset: the sum starts at byte
  // 0 and the caller's position does not move. O_NONBLOCK keeps the open from waiting on a FIFO,
  // which the S_ISREG check then turns away.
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
  // Two digits for each byte, so 0x0a becomes "0a" and a SHA-256 sum always has 64 characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string IntentFile() { return paths::Join({DataDir(), kIntentName}); }

Result<std::optional<LeftRecord>> ReadIntent() {
  const std::string file = IntentFile();
  // Read only from a data/ of the agent's own, as a file of its own there.
  auto dir = OpenOwnDir(DataDir());
  if (!dir && dir.error().Code() == ENOENT) return std::optional<LeftRecord>();
  if (!dir) return Fail(dir.error());
  auto text = ReadDataFile(file);
  if (!text && text.error().Code() == ENOENT) return std::optional<LeftRecord>();
  if (!text) return Fail(text.error());
  LeftRecord left;
  // The head on the first line, the whole record on the second; a record of
  // the version before holds the whole record on its one line.
  std::string_view rest = *text;
  const size_t end = rest.find('\n');
  std::string_view first = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  // With "head\nwhole\n" the rest is "whole\n", and that is parsed; with "whole\n" the rest is
  // empty, so the first line is parsed instead.
  const bool oneLine = rest.empty() || rest == "\n";
  auto whole = json::ParseWhole(oneLine ? first : rest);
  if (whole) {
    if (auto decoded = json::Decode<Intent>(std::move(*whole)); decoded) {
      left.whole = std::move(*decoded);
      return std::optional<LeftRecord>(std::move(left));
    } else {
      left.unreadable = file + ": " + decoded.error().Message();
    }
  } else {
    left.unreadable = file + ": " + whole.error().Message();
  }
  if (!oneLine) {
    if (auto head = json::ParseWhole(first); head) {
      // A head that does not decode is passed over: the caller still gets a LeftRecord, with only
      // the reason in unreadable.
      if (auto decoded = json::Decode<IntentHead>(std::move(*head)); decoded) left.head = std::move(*decoded);
    }
  }
  return std::optional<LeftRecord>(std::move(left));
}

Result<void> WriteIntent(const Intent& intent) {
  const std::string data = DataDir();
  if (auto made = MakeDirs(data); !made) return made;
  // The write goes through this checked descriptor, so it lands in the directory that was checked
  // even if the path is changed meanwhile.
  auto dir = OpenOwnDir(data);
  if (!dir) return Fail(dir.error());
  const IntentHead head{.operation = intent.operation, .taskId = intent.taskId, .dirName = intent.dirName};
  return WriteWholeAt(dir->Get(), data, kIntentName,
                      json::Marshal(head) + "\n" + json::Marshal(intent) + "\n");
}

Result<void> RemoveIntent() {
  // A record already gone counts as removed, and data/ is flushed all the same.
  if (::unlink(IntentFile().c_str()) != 0 && errno != ENOENT)
    return Fail(PathError("remove", IntentFile(), errno));
  return SyncDir(DataDir());
}

Operation::Operation(std::string operation, int64_t taskId)
    : intent_{.operation = std::move(operation), .taskId = taskId} {}

Operation::Operation(Intent left) : intent_(std::move(left)), written_(true) {}

Operation::~Operation() {
  if (!written_) return;
  // Where End was not reached (a step that failed): a record left now would
  // have the next start recover an operation that ended.
  if (auto removed = RemoveIntent(); !removed) {
    PrintError("the record of an operation that ended stays: " + Escaped(removed.error().Message()) + "\n",
               Level::Error);
  }
}

Result<void> Operation::Save() {
  written_ = true;  // a record that failed part-way is removed all the same
  return WriteIntent(intent_);
}

Result<void> Operation::Name(std::string_view dirName) {
  // The written_ test makes the first call write even when the name is unchanged.
  if (written_ && intent_.dirName == dirName) return {};
  intent_.dirName = std::string(dirName);
  return Save();
}

Result<void> Operation::End() {
  if (!written_) return {};
  // Cleared before the removal, so a failure is reported to the caller and the destructor does not
  // try again.
  written_ = false;
  return RemoveIntent();
}

}  // namespace quendril::store

#include "app/store/restore.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/store/store_fixture.hpp"

namespace quendril::store {
namespace {

namespace fs = std::filesystem;
using testing::Swapped;
using testing::Tree;
using testing::WriteFile;

// Whether this file system exchanges two names in one step, as the store's
// own does.
bool ExchangesInOneStep(const fs::path& dir) {
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool done = fd >= 0 && RenameExchange(fd, "a", "b") == 0;
  if (fd >= 0) ::close(fd);
  fs::remove_all(dir);
  return done;
}

class BackupExchangeTest : public testing::StoreBase {
 protected:
  // A restore's exchange, with an operation of its own that is over when it returns.
  static Result<void> ExchangeWithBackup(std::string_view dirName, bool withKey, const ExchangeStep& step) {
    Operation operation("restore", 0);
    return store::ExchangeWithBackup(dirName, withKey, operation, step);
  }

  enum class Backup { Whole, WithoutCert, None };

  // A certificate stored twice under shop_4: set 2 live, set 1 as the backup
  // (without a full chain, so that a set that moves file by file shows), the
  // key of set 2 live and that of set 1 as the previous key when asked for.
  void Lay(Backup backup, bool previousKey) {
    fs::remove_all(data(""));
    fs::create_directory(data(""));
    fs::permissions(data(""), fs::perms::owner_all);
    WriteFile(data("certificates/shop_4/cert/cert.pem"), "cert-2");
    WriteFile(data("certificates/shop_4/cert/chain.pem"), "chain-2");
    WriteFile(data("certificates/shop_4/cert/fullchain.pem"), "full-2");
    WriteFile(data("certificates/shop_4/cert/cert.pfx"), "pfx-2");
    if (backup == Backup::Whole) WriteFile(data("certificates/shop_4/backup/cert.pem"), "cert-1");
    if (backup != Backup::None) WriteFile(data("certificates/shop_4/backup/chain.pem"), "chain-1");
    WriteFile(data("private/shop_4/new/key.key"), "key-2");
    if (previousKey) WriteFile(data("private/shop_4/backup/key.key"), "key-1");
    WriteFile(data("csr/shop_4/new/csr.csr"), "csr-2");
    WriteFile(data("csr/shop_4/backup/csr.csr"), "csr-1");
  }
  Tree tree() const { return testing::ReadTree(base_ / "data"); }
  std::string d() const { return (base_ / "data").string(); }
};

// Each case run with the one-step exchange and with the three renames that
// stand in for it where the file system has none: both leave the same files
// live and the same as the backup, a second exchange puts everything back, and
// a refused one touches nothing.
TEST_F(BackupExchangeTest, LiveSetAndBackupTradePlaces) {
  if (!ExchangesInOneStep(base_ / "probe")) GTEST_SKIP() << "no RENAME_EXCHANGE on this file system";
  int calls = 0;
  const struct {
    const char* name;
    ExchangeStep step;
  } steps[] = {
      {"one step",
       [&](int fd, const char* a, const char* b) {
         ++calls;
         return RenameExchange(fd, a, b);
       }},
      {"three renames",
       [&](int, const char*, const char*) {
         ++calls;
         errno = EINVAL;  // what renameat2 says where the file system cannot exchange
         return -1;
       }},
  };
  const std::string noBackup =
      "no backup set: " + d() + "/certificates/shop_4/backup/cert.pem does not exist";
  const struct Case {
    const char* name;
    Backup backup;
    bool previousKey;
    bool withKey;
    std::string refusal;  // empty: the exchange goes ahead
  } cases[] = {
      {"backup set, the current key stays", Backup::Whole, true, false, ""},
      {"backup set, the previous key comes back with it", Backup::Whole, true, true, ""},
      {"backup set and no previous key, the current key stays", Backup::Whole, false, false, ""},
      {"no backup set", Backup::None, true, false, noBackup},
      {"no backup set, the previous key asked for", Backup::None, true, true, noBackup},
      {"a backup without its certificate", Backup::WithoutCert, true, true, noBackup},
      {"the previous key asked for but missing", Backup::Whole, false, true,
       "no previous key: " + d() + "/private/shop_4/backup/key.key does not exist"},
  };
  for (const auto& s : steps) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(s.name) + ": " + c.name);
      Lay(c.backup, c.previousKey);
      const Tree before = tree();
      calls = 0;
      auto done = ExchangeWithBackup("shop_4", c.withKey, s.step);
      if (!c.refusal.empty()) {
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().Message(), c.refusal);
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(tree(), before);
        continue;
      }
      ASSERT_TRUE(done.has_value()) << done.error().Message();
      EXPECT_EQ(calls, c.withKey ? 2 : 1) << "each exchange goes through the step first";
      Tree want = Swapped(before, "certificates/shop_4/cert/", "certificates/shop_4/backup/");
      if (c.withKey) want = Swapped(want, "private/shop_4/new/", "private/shop_4/backup/");
      EXPECT_EQ(tree(), want);

      auto again = ExchangeWithBackup("shop_4", c.withKey, s.step);
      ASSERT_TRUE(again.has_value()) << again.error().Message();
      EXPECT_EQ(tree(), before);
    }
  }
}

// The key's exchange fails once the certificates' went through: the
// certificates go back, so the live set is never left without its key.
TEST_F(BackupExchangeTest, AFailedKeyExchangePutsTheCertificatesBack) {
  Lay(Backup::Whole, true);
  const Tree before = tree();
  int calls = 0;
  auto done = ExchangeWithBackup("shop_4", true, [&](int fd, const char* a, const char* b) {
    if (++calls == 2) {
      errno = EIO;
      return -1;
    }
    return RenameExchange(fd, a, b);
  });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Message(), "exchange " + d() + "/private/shop_4/new: input/output error");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(tree(), before);
}

}  // namespace
}  // namespace quendril::store

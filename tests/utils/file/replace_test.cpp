#include "app/utils/file/replace.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/support.hpp"

namespace quendril::file {
namespace {

namespace fs = std::filesystem;
using testing::FileMode;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr uid_t kNeighbour = 65534;  // nobody: a local user other than root and the agent

struct stat Stat(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// What the directory holds besides the named entries: a fresh file left behind
// by a failed replacement would show here.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ReplaceTest, NewFilesTakeTheCreationModeLessTheUmask) {
  UmaskScope mask(022);
  TempDir dir;
  ASSERT_TRUE(ReplaceWith((dir / "key.pem").string(), "KEY\n", 0600));
  ASSERT_TRUE(ReplaceWith((dir / "cert.pem").string(), "CERT\n", 0666));
  EXPECT_EQ(ReadFile(dir / "key.pem"), "KEY\n");
  EXPECT_EQ(FileMode(dir / "key.pem"), 0600u);
  EXPECT_EQ(FileMode(dir / "cert.pem"), 0644u);
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"cert.pem", "key.pem"}));
}

TEST(ReplaceTest, AnExistingFileIsReplacedAndKeepsOwnerModeAndLabel) {
  TempDir dir;
  const fs::path key = dir / "key.pem";
  WriteFile(key, "OLD KEY\n", 0640);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(key.c_str(), 1234, 5678), 0);
  }
  const std::string label = "system_u:object_r:cert_t:s0";
  const bool labelled = ::setxattr(key.c_str(), "security.selinux", label.c_str(), label.size() + 1, 0) == 0;
  const ino_t before = Stat(key).st_ino;
  // A reader that opened the old file keeps reading the old content whole.
  int reader = ::open(key.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);

  ASSERT_TRUE(ReplaceWith(key.string(), "NEW KEY\n", 0600));

  struct stat st = Stat(key);
  EXPECT_NE(st.st_ino, before) << "rewritten in place instead of replaced";
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  if (labelled) {
    char got[256] = {};
    ASSERT_GT(::getxattr(key.c_str(), "security.selinux", got, sizeof got), 0);
    EXPECT_EQ(std::string(got), label);
  }
  EXPECT_EQ(ReadFile(key), "NEW KEY\n");
  char old[32] = {};
  EXPECT_EQ(::read(reader, old, sizeof old), 8);
  EXPECT_EQ(std::string(old), "OLD KEY\n");
  ::close(reader);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"key.pem"});
}

TEST(ReplaceTest, AnUnfinishedReplacementLeavesTheOldFileAndNoTrace) {
  TempDir dir;
  WriteFile(dir / "key.pem", "OLD KEY\n", 0600);
  {
    auto r = Replacement::Begin((dir / "key.pem").string(), 0600);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(r->Write("NEW KEY, BUT ONLY HA"));
    // Dropped without Commit, as when reading the source fails part-way.
  }
  EXPECT_EQ(ReadFile(dir / "key.pem"), "OLD KEY\n");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"key.pem"});
}

TEST(ReplaceTest, LinksOfRootOrTheAgentAreFollowedAndStayLinks) {
  TempDir dir;
  fs::create_directories(dir / "real");
  WriteFile(dir / "real/key.pem", "OLD\n", 0640);
  fs::create_directories(dir / "site");
  fs::create_symlink("../real/key.pem", dir / "site/key.pem");       // relative, owned by this process's user
  fs::create_symlink(dir / "site/key.pem", dir / "site/again.pem");  // a link to a link
  fs::create_symlink(dir / "real/new.pem", dir / "site/dangling.pem");
  fs::create_symlink("real", dir / "via");  // a directory on the way may be a link too

  ASSERT_TRUE(ReplaceWith((dir / "via/../via/other.pem").string(), "OTHER\n", 0600));

  ASSERT_TRUE(ReplaceWith((dir / "site/again.pem").string(), "NEW\n", 0600));
  ASSERT_TRUE(ReplaceWith((dir / "site/dangling.pem").string(), "FRESH\n", 0600));

  EXPECT_TRUE(fs::is_symlink(dir / "site/key.pem"));
  EXPECT_TRUE(fs::is_symlink(dir / "site/again.pem"));
  EXPECT_EQ(ReadFile(dir / "real/key.pem"), "NEW\n");
  EXPECT_EQ(FileMode(dir / "real/key.pem"), 0640u);
  EXPECT_EQ(ReadFile(dir / "real/new.pem"), "FRESH\n");
  EXPECT_EQ(ReadFile(dir / "real/other.pem"), "OTHER\n");
  EXPECT_EQ(FileMode(dir / "real/new.pem"), 0600u);
  EXPECT_EQ(Entries(dir / "site"), (std::vector<std::string>{"again.pem", "dangling.pem", "key.pem"}));
}

// A neighbour is a local user who can write to a directory on the way to a
// destination. Whatever they plant there must neither redirect the write nor
// be handed the new file.
TEST(ReplaceTest, WhatANeighbourPlantsIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make files and links owned by another user";
  TempDir dir;
  const std::string d = dir.str();
  WriteFile(dir / "secret", "root:secret\n", 0640);
  fs::create_directories(dir / "private");
  fs::create_directories(dir / "shared");
  fs::permissions(dir / "shared", fs::perms::all | fs::perms::sticky_bit);
  auto plantLink = [&](const fs::path& target, const fs::path& link) {
    fs::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), kNeighbour, kNeighbour), 0);
  };
  plantLink(dir / "secret", dir / "shared/key.pem");
  plantLink(dir / "private", dir / "shared/sub");
  WriteFile(dir / "shared/planted.pem", "", 0600);
  ASSERT_EQ(::chown((dir / "shared/planted.pem").c_str(), kNeighbour, kNeighbour), 0);
  fs::create_hard_link(dir / "secret", dir / "shared/hard.pem");
  fs::create_directories(dir / "site");
  fs::create_symlink(dir / "shared/sub/key.pem",
                     dir / "site/key.pem");  // root's link, through the neighbour's

  const std::string byNeighbour = "it is owned by nobody (uid 65534), not by root or the agent's user";
  const std::string inShared = "in a directory that others than root and the agent's user can write to";
  struct Case {
    std::string destination, error;
  };
  const Case cases[] = {
      {d + "/shared/key.pem", "refusing to follow symbolic link " + d + "/shared/key.pem: " + byNeighbour},
      {d + "/shared/sub/key.pem", "refusing to follow symbolic link " + d + "/shared/sub: " + byNeighbour},
      {d + "/site/key.pem", "refusing to follow symbolic link " + d + "/shared/sub: " + byNeighbour},
      {d + "/shared/planted.pem",
       "refusing to replace " + d + "/shared/planted.pem: it is owned by nobody (uid 65534) " + inShared},
      {d + "/shared/hard.pem", "refusing to replace " + d +
                                   "/shared/hard.pem: it is owned by root (uid 0) and has other names " +
                                   inShared},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    auto r = ReplaceWith(c.destination, "KEY\n", 0600);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_EQ(ReadFile(dir / "secret"), "root:secret\n");
  EXPECT_TRUE(Entries(dir / "private").empty());
  EXPECT_EQ(Entries(dir / "shared"), (std::vector<std::string>{"hard.pem", "key.pem", "planted.pem", "sub"}));

  // What root put in the shared directory is still replaced, its mode kept
  // only as far as the creation mode allows.
  WriteFile(dir / "shared/root.pem", "OLD\n", 0640);
  ASSERT_TRUE(ReplaceWith((dir / "shared/root.pem").string(), "NEW\n", 0600));
  EXPECT_EQ(ReadFile(dir / "shared/root.pem"), "NEW\n");
  EXPECT_EQ(FileMode(dir / "shared/root.pem"), 0600u);
}

// A file the agent gave to the user who owns the target's directory (the
// target's `owner`) is replaced at the next installation for that user: no one
// else can have put it there. A file in that place that anyone else could
// have put there is still refused: of another user, with a second name, in a
// directory that others can write to, or with no owner given.
TEST(ReplaceTest, AFileGivenToTheDirectorysOwnerIsReplacedForItAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make files owned by another user";
  constexpr uid_t kOther = 65533;
  const std::string inDir = "in a directory that others than root and the agent's user can write to";
  struct Case {
    const char* what;
    std::optional<uid_t> handedTo;
    uid_t fileOwner;
    bool secondName;
    fs::perms dirMode;
    std::string error;  // empty: replaced; else after "refusing to replace PATH: "
  };
  const fs::perms own = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  const Case cases[] = {
      {"given to the directory's owner before", kNeighbour, kNeighbour, false, own, ""},
      {"no owner given this time", std::nullopt, kNeighbour, false, own,
       "it is owned by nobody (uid 65534) " + inDir},
      {"given to another user this time", kOther, kNeighbour, false, own,
       "it is owned by nobody (uid 65534) " + inDir},
      {"owned by another user than the one it is given to", kNeighbour, kOther, false, own,
       "it is owned by " + OwnerName(kOther) + " (uid 65533) " + inDir},
      {"with a second name", kNeighbour, kNeighbour, true, own,
       "it is owned by nobody (uid 65534) and has other names " + inDir},
      {"in a directory its group can write to", kNeighbour, kNeighbour, false, own | fs::perms::group_write,
       "it is owned by nobody (uid 65534) " + inDir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path site = dir / "site", key = site / "key.pem";
    fs::create_directories(site);
    WriteFile(key, "OLD\n", 0600);
    if (c.secondName) fs::create_hard_link(key, dir / "elsewhere");
    ASSERT_EQ(::chown(key.c_str(), c.fileOwner, c.fileOwner), 0);
    ASSERT_EQ(::chown(site.c_str(), kNeighbour, kNeighbour), 0);
    fs::permissions(site, c.dirMode);
    auto r = Replacement::Begin(key.string(), 0600, c.handedTo);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "refusing to replace " + key.string() + ": " + c.error);
      EXPECT_EQ(ReadFile(key), "OLD\n");
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(r->SetOwnership(c.handedTo, std::nullopt, std::nullopt));
    ASSERT_TRUE(r->Write("NEW\n") && r->Commit(Replacement::Keep::Nothing));
    EXPECT_EQ(ReadFile(key), "NEW\n");
    EXPECT_EQ(Stat(key).st_uid, kNeighbour);
    EXPECT_EQ(FileMode(key), 0600u);
  }
}

// A group-writable directory without the sticky bit: a neighbour renames a
// public file of root's to the key's name. The key must not take its mode.
TEST(ReplaceTest, ARenamedPublicFileLendsNoWiderMode) {
  TempDir dir;
  UmaskScope mask(022);
  fs::create_directories(dir / "conf");
  fs::permissions(dir / "conf", fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                    fs::perms::others_exec);
  WriteFile(dir / "conf/key.pem", "public\n", 0644);  // as if renamed from site.conf
  WriteFile(dir / "conf/cert.pem", "old cert\n", 0644);
  ASSERT_TRUE(ReplaceWith((dir / "conf/key.pem").string(), "KEY\n", 0600));
  ASSERT_TRUE(ReplaceWith((dir / "conf/cert.pem").string(), "CERT\n", 0666));
  EXPECT_EQ(FileMode(dir / "conf/key.pem"), 0600u);
  EXPECT_EQ(FileMode(dir / "conf/cert.pem"), 0644u);
  // Where only root and the agent write, the server's own setup stands.
  WriteFile(dir / "own/key.pem", "old\n", 0640);
  ASSERT_TRUE(ReplaceWith((dir / "own/key.pem").string(), "KEY\n", 0600));
  EXPECT_EQ(FileMode(dir / "own/key.pem"), 0640u);
}

TEST(ReplaceTest, RestorePutsThePreviousFileBack) {
  TempDir dir;
  UmaskScope mask(022);
  WriteFile(dir / "key.pem", "OLD KEY\n", 0640);
  const struct stat before = Stat(dir / "key.pem");
  {
    auto r = Replacement::Begin((dir / "key.pem").string(), 0600);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->Write("NEW KEY\n"));
    ASSERT_TRUE(r->Commit());
    EXPECT_EQ(ReadFile(dir / "key.pem"), "NEW KEY\n");
    ASSERT_TRUE(r->Restore());
  }
  EXPECT_EQ(ReadFile(dir / "key.pem"), "OLD KEY\n");
  const struct stat after = Stat(dir / "key.pem");
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, owner and mode included
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"key.pem"}));

  // No file before: restoring removes the new one. A commit that stands
  // leaves no second name behind.
  {
    auto r = Replacement::Begin((dir / "new.pem").string(), 0600);
    ASSERT_TRUE(r && r->Write("X") && r->Commit() && r->Restore());
  }
  {
    auto r = Replacement::Begin((dir / "key.pem").string(), 0600);
    ASSERT_TRUE(r && r->Write("KEPT") && r->Commit());
  }
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"key.pem"}));
  EXPECT_EQ(ReadFile(dir / "key.pem"), "KEPT");
  EXPECT_EQ(Stat(dir / "key.pem").st_nlink, 1u);

  // Keeping nothing, the commit leaves no second name even while the
  // replacement lives: a process that ends then leaves nothing behind.
  auto r = Replacement::Begin((dir / "key.pem").string(), 0600);
  ASSERT_TRUE(r && r->Write("LAST") && r->Commit(Replacement::Keep::Nothing));
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"key.pem"}));
  EXPECT_EQ(Stat(dir / "key.pem").st_nlink, 1u);
}

TEST(ReplaceTest, DestinationsThatCannotBeReplaced) {
  TempDir dir;
  fs::create_directories(dir / "adir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "loop2", dir / "loop1");
  fs::create_symlink(dir / "loop1", dir / "loop2");
  struct Case {
    std::string destination;
    std::string error;
  };
  const std::string d = dir.str();
  const Case cases[] = {
      {d + "/nodir/key.pem", "open " + d + "/nodir/key.pem: no such file or directory"},
      {d + "/adir", "open " + d + "/adir: is a directory"},
      {d + "/adir/", "open " + d + "/adir/: is a directory"},
      // Writing would block on a pipe, and a rename would put a file where a
      // device or pipe belongs.
      {d + "/fifo", "open " + d + "/fifo: not a regular file"},
      {d + "/loop1", "open " + d + "/loop1: too many levels of symbolic links"},
      {d + std::string("/nul\0byte", 9), "open " + d + std::string("/nul\0byte", 9) + ": invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    auto r = ReplaceWith(c.destination, "X", 0600);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"adir", "fifo", "loop1", "loop2"}));
}

}  // namespace
}  // namespace quendril::file

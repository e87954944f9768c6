// What the agent opens under data/: only a regular file of its own user's with
// one name and of bounded size is used; anything else fails at once, naming
// the file, without blocking and without reading without end.
#include "app/store/datafile.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>

#include "tests/store/store_fixture.hpp"

namespace quendril::store {
namespace {

namespace fs = std::filesystem;

class DataFileTest : public testing::StoreBase {
 protected:
  void SetUp() override {
    StoreBase::SetUp();
    fs::create_directories(base_ / "data");
  }
  std::string file() const { return data("record.json").string(); }
};

// A socket file, which open(2) cannot open at all.
void MakeSocket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof addr.sun_path);
  path.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
}

// Each kind of file in the record's place: what ReadDataFile gives, or the
// line it fails with. A FIFO with no writer and /dev/zero would block or read
// for ever: the test ending at all shows they do not.
TEST_F(DataFileTest, OnlyARegularFileOfTheAgentsWithOneNameIsRead) {
  const bool root = ::geteuid() == 0;
  const std::string tail = "; the agent uses only a regular file of its own there";
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
    std::optional<std::string> content;  // the text read; none: the error below
    std::string error;                   // with {f} for the file
    int code = 0;                        // the error's code, where the system gave one
    bool needsRoot = false;
  };
  const Case cases[] = {
      {"a regular file", [](const std::string& p) { testing::WriteFile(p, "{\"a\":1}\n", 0600); },
       "{\"a\":1}\n", ""},
      {"an empty one", [](const std::string& p) { testing::WriteFile(p, "", 0600); }, "", ""},
      {"missing", [](const std::string&) {}, std::nullopt, "open {f}: no such file or directory", ENOENT},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, std::nullopt,
       "open {f}: a FIFO" + tail},
      {"a directory", [](const std::string& p) { fs::create_directory(p); }, std::nullopt,
       "open {f}: a directory" + tail},
      {"a socket", [](const std::string& p) { MakeSocket(p); }, std::nullopt,
       "open {f}: no such device or address", ENXIO},
      {"a link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, std::nullopt,
       "open {f}: too many levels of symbolic links", ELOOP},
      {"a link to a regular file",
       [&](const std::string& p) {
         testing::WriteFile(base_ / "elsewhere", "x", 0600);
         fs::create_symlink(base_ / "elsewhere", p);
       },
       std::nullopt, "open {f}: too many levels of symbolic links", ELOOP},
      {"a second name of another file",
       [&](const std::string& p) {
         testing::WriteFile(base_ / "elsewhere", "x", 0600);
         fs::create_hard_link(base_ / "elsewhere", p);
       },
       std::nullopt, "open {f}: it has 2 names (hard links)" + tail},
      {"larger than the bound",
       [](const std::string& p) {
         testing::WriteFile(p, "", 0600);
         fs::resize_file(p, kDataFileLimit + 1);
       },
       std::nullopt, "open {f}: it is larger than 16777216 bytes" + tail},
      {"at the bound",
       [](const std::string& p) {
         testing::WriteFile(p, "", 0600);
         fs::resize_file(p, kDataFileLimit);
       },
       std::string(kDataFileLimit, '\0'), ""},
      {"the zero device itself",
       [](const std::string& p) { ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0); },
       std::nullopt, "open {f}: a character device" + tail, 0, true},
      {"another user's file",
       [](const std::string& p) {
         testing::WriteFile(p, "{}", 0600);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       std::nullopt, "open {f}: it is owned by uid 65534" + tail, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !root) continue;  // making it needs root; the rows above cover the rest
    fs::remove_all(file());
    fs::remove(base_ / "elsewhere");
    c.make(file());
    auto read = ReadDataFile(file());
    if (c.content) {
      ASSERT_TRUE(read) << read.error().Message();
      EXPECT_TRUE(*read == *c.content);
      continue;
    }
    ASSERT_FALSE(read);
    std::string expected = c.error;
    expected.replace(expected.find("{f}"), 3, file());
    EXPECT_EQ(read.error().Message(), expected);
    if (c.code != 0) {
      EXPECT_EQ(read.error().Code(), c.code);
    }
  }
}

// A lock file is made when missing, 0600 whatever the umask; one that is
// there is checked as any other (the locks' own tests show the rest).
TEST_F(DataFileTest, ALockFileIsMadeWhenMissing) {
  const std::string lock = data(".operation.lock").string();
  auto made = OpenDataFile(lock, Use::Lock);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(testing::FileMode(lock), 0600u);
  auto again = OpenDataFile(lock, Use::Lock);
  EXPECT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(OpenDataFile(data("missing.lock").string())) << "a missing file is made only for a lock";
}

}  // namespace
}  // namespace quendril::store

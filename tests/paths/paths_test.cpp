/*
 * Checks joining and cleaning as plain text work, then the paths built on a shared base directory,
 * and finally the existence check against a real temporary tree. The base set by Init outlives the
 * test that sets it, so that test sets it back to empty before it ends.
 */
#include "app/paths/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quendril::paths {
namespace {

// Parts are joined first and resolved as text afterwards, so ".." can climb above the first part:
// "../../../etc" cancels private, data and agent, which leaves "/opt/etc".
TEST(PathsTest, JoinIsLexical) {
  struct Case {
    std::initializer_list<std::string_view> in;
    std::string want;
  };
  const Case cases[] = {
      {{"/opt/agent", "config/.env"}, "/opt/agent/config/.env"},
      {{"/opt/agent/", "/data//certificates", "x_1"}, "/opt/agent/data/certificates/x_1"},
      {{"/opt/agent", "data/certificates", "a/../b"}, "/opt/agent/data/certificates/b"},
      {{"/opt/agent", "data/private", "../../../etc"}, "/opt/etc"},
      {{"/", "..", "x"}, "/x"},
      {{"", "config/.env"}, "config/.env"},
      {{"", ""}, ""},
      {{"a", "./b/."}, "a/b"},
      {{"..", "a"}, "../a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Join(c.in), c.want);
}

TEST(PathsTest, CleanAndDir) {
  EXPECT_EQ(Clean(""), ".");
  EXPECT_EQ(Clean("a/.."), ".");
  EXPECT_EQ(Clean("//a//b/"), "/a/b");
  EXPECT_EQ(Dir("/opt/agent/quendril-agent"), "/opt/agent");
  EXPECT_EQ(Dir("quendril-agent"), ".");
  EXPECT_EQ(Dir("/quendril-agent"), "/");
}

TEST(PathsTest, FunctionsHangOffBaseDir) {
  Init("/srv/q");
  EXPECT_EQ(Env(), "/srv/q/config/.env");
  EXPECT_EQ(CertConfigYaml(), "/srv/q/config/certificates.yaml");
  Init("");
}

TEST(PathsTest, Exists) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("paths_test_" + std::to_string(::getpid()));
  fs::create_directories(dir / "new");
  std::ofstream(dir / "new" / "key.key") << "k";
  fs::create_symlink(dir / "missing", dir / "dangling");
  EXPECT_TRUE(Exists(dir.string(), "new/key.key"));
  EXPECT_TRUE(Exists(dir.string(), "new"));
  EXPECT_FALSE(Exists(dir.string(), "backup"));
  EXPECT_FALSE(Exists(dir.string(), "dangling"));
  // The explicit length 12 keeps the embedded NUL and what follows it. Without it the string would
  // end at "new", which exists.
  EXPECT_FALSE(Exists(dir.string(), std::string("new\0/key.key", 12)));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quendril::paths

/*
 * Checks how the newest install result per target is stored and how long program output is
 * shortened. Records go through RecordInstall into one JSON file per directory name under
 * data/installs, and LastInstalls reads them back. The record test runs as one sequence on a
 * shared file, so each step relies on what the earlier ones left.
 */
#include "app/store/lastinstall.hpp"

#include <gtest/gtest.h>

#include "app/paths/paths.hpp"
#include "tests/store/store_fixture.hpp"

namespace quendril::store {
namespace {

using testing::FileMode;
using testing::ReadFile;
using testing::WriteFile;

TEST(OutputTailTest, KeepsTheEndWithoutHalfACharacter) {
  EXPECT_EQ(OutputTail("short\n"), "short\n");
  const std::string end(kOutputTail - 1, 'e');
  // "é" is two bytes; the cut falls between them, so the tail starts after it.
  EXPECT_EQ(OutputTail("head\xC3\xA9" + end), end);
  // One byte more moves the cut past the whole character, so the tail is exactly kOutputTail bytes
  // and nothing further is dropped.
  EXPECT_EQ(OutputTail("head\xC3\xA9" + end + "x"), end + "x");
  EXPECT_EQ(OutputTail(std::string(3 * kOutputTail, 'a')).size(), kOutputTail);
}

class LastInstallTest : public testing::StoreBase {};

TEST_F(LastInstallTest, EachTargetKeepsItsNewestRecordInOneFileOfItsOwn) {
  // Nothing has been recorded yet, which reads as an empty list and not as an error.
  auto none = LastInstalls("shop.example_5");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  LastInstall failed{"2026-12-01T10:00:00Z", 7, false, "Apache install failed: x", 12, "AH00526\n"};
  LastInstall ok{"2026-12-02T10:00:00Z", 8, true, "", 3, "done\n"};
  ASSERT_TRUE(RecordInstall("shop.example_5", "web", failed));
  ASSERT_TRUE(RecordInstall("shop.example_5", "edge", ok));
  // The second "web" record replaces the failed one in place, so "web" still comes before "edge"
  // in the file.
  ASSERT_TRUE(RecordInstall("shop.example_5", "web", ok));
  const std::string file = (base_ / "data/installs/shop.example_5.json").string();
  EXPECT_EQ(FileMode(file), 0600u);
  EXPECT_EQ(
      ReadFile(file),
      R"({"targets":[{"target":"web","last":{"at":"2026-12-02T10:00:00Z","task_id":8,"ok":true,)"
      R"("message":"","duration_ms":3,"output":"done\n"}},{"target":"edge","last":{"at":)"
      R"("2026-12-02T10:00:00Z","task_id":8,"ok":true,"message":"","duration_ms":3,"output":"done\n"}}]})"
      "\n");
  auto back = LastInstalls("shop.example_5");
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].Target, "web");
  EXPECT_EQ((*back)[0].Last.TaskID, 8);
  EXPECT_TRUE((*back)[0].Last.Ok);

  // A damaged file is told when read and replaced by the next record.
  WriteFile(file, "{\"targets\":[", 0600);
  auto damaged = LastInstalls("shop.example_5");
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().Message().starts_with(file + ": ")) << damaged.error().Message();
  ASSERT_TRUE(RecordInstall("shop.example_5", "web", failed));
  ASSERT_TRUE(LastInstalls("shop.example_5"));
  // The "edge" record went with the damaged file, so only the new "web" one is left.
  EXPECT_EQ(LastInstalls("shop.example_5")->size(), 1u);

  EXPECT_FALSE(RecordInstall("../escape_1", "web", ok));
}

}  // namespace
}  // namespace quendril::store

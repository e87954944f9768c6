#include "app/utils/utc/utc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/support.hpp"

namespace quendril {
namespace {

using Clock = std::chrono::system_clock;

std::chrono::sys_seconds At(long long seconds) {
  return std::chrono::sys_seconds(std::chrono::seconds(seconds));
}

// A local time zone half an hour off a whole hour, so that local time taken
// for UTC anywhere shows.
class UTCTest : public ::testing::Test {
 protected:
  void SetUp() override { ::tzset(); }
  void TearDown() override {
    zone_.reset();
    ::tzset();
  }

 private:
  std::optional<testing::ScopedEnv> zone_{std::in_place, "TZ", "XST-5:30"};
};

TEST_F(UTCTest, FormatsAndReadsBack) {
  struct Case {
    long long seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},           // the epoch
      {951782400, "2000-02-29T00:00:00Z"},   // a leap day
      {1740830399, "2025-03-01T11:59:59Z"},  // the second before noon
      {4102444799, "2099-12-31T23:59:59Z"},  // the last second of a year
      {-86400, "1969-12-31T00:00:00Z"},      // before the epoch
      // Beyond 2262, where a nanosecond time point ends: the end RFC 5280
      // gives for no well-defined expiration, and a date short of it.
      {253402300799, "9999-12-31T23:59:59Z"},
      {252354873600, "9966-10-23T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatUTC(At(c.seconds)), c.text);
    EXPECT_EQ(ParseUTC(c.text), std::optional(At(c.seconds)));
  }
  // Only to the second.
  EXPECT_EQ(FormatUTC(Clock::time_point(At(1740830399)) + std::chrono::milliseconds(999)),
            "2025-03-01T11:59:59Z");
  EXPECT_EQ(FormatUTC(At(1740830399), "%Y-%m-%d %H:%M:%S UTC"), "2025-03-01 11:59:59 UTC");
}

TEST_F(UTCTest, ReadsOnlyAWholeTextOfItsOwnForm) {
  for (const char* text : {"", "2025-03-01T11:59:59", "2025-03-01T11:59:59Z ", "2025-03-01 11:59:59Z",
                           "2025-03-01T11:59:59+00:00", "2025-03-01T11:59Z", "yesterday"}) {
    EXPECT_EQ(ParseUTC(text), std::nullopt) << '"' << text << '"';
  }
  EXPECT_EQ(ParseUTC(std::string("2025-03-01T11:59:59Z\0junk", 25)), std::nullopt);
}

TEST_F(UTCTest, BrokenDownTimeIsTakenAsUTC) {
  std::tm tm{};
  tm.tm_year = 125;  // 2025
  tm.tm_mon = 2;
  tm.tm_mday = 1;
  tm.tm_hour = 11;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  EXPECT_EQ(FromUTC(tm), At(1740830399));
}

}  // namespace
}  // namespace quendril

// The local stamp text and its conversion to a second count.
#include "tar/timestamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "platform/platform.h"
#include "support/scoped_state.h"

namespace zeltar {
namespace {

TEST(LocalStampToUnixTest, Table) {
  struct Case {
    const char* stamp;
    std::int64_t seconds;
  };
  const Case cases[] = {
      {"19700101000000", 0},          {"19700102000001", 86401},      {"19991231235959", 946684799},
      {"20000229123456", 951827696},   // leap day of a year divisible by 400
      {"20000301000000", 951868800},   // the day after it
      {"21000301000000", 4107542400},  // 2100 has no leap day
      {"20240115083000", 1705307400},  // January counts from March of the year before
      {"20380119031407", 2147483647}, {"20380119031408", 2147483648},  // past the 32-bit range
      {"21060207062816", 4294967296},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    EXPECT_EQ(LocalStampToUnix(c.stamp), c.seconds);
  }
}

TEST(FormatLocalStampTest, FourteenDigits) {
  struct Case {
    platform::LocalTime time;
    const char* stamp;
  };
  const Case cases[] = {
      {{1970, 1, 1, 0, 0, 0}, "19700101000000"},
      {{2024, 2, 29, 23, 59, 58}, "20240229235958"},
      {{999, 1, 2, 3, 4, 5}, "09990102030405"},
      {{12345, 12, 31, 1, 2, 3}, "23451231010203"},  // the year modulo 10000
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    EXPECT_EQ(FormatLocalStamp(c.time), c.stamp);
  }
}

// The stamp of the local clock now, counted as UTC.
std::int64_t LocalClockNow() { return LocalStampToUnix(FormatLocalStamp(platform::CurrentLocalTime())); }

TEST(CurrentEntryTimeTest, LiesBetweenTwoReadingsOfTheLocalClock) {
  const std::int64_t before = LocalClockNow();
  const std::int64_t entry_time = CurrentEntryTime();
  const std::int64_t after = LocalClockNow();
  EXPECT_LE(before, entry_time);
  EXPECT_LE(entry_time, after);
  EXPECT_GT(entry_time, LocalStampToUnix("20200101000000"));
}

// Worked out once per second, the entry time still follows the clock it
// reads: the same value as the stamp read around it, and a zone change at once.
TEST(CurrentEntryTimeTest, FollowsTheLocalClockAndItsZone) {
  if (platform::BackendName() != "posix") GTEST_SKIP() << "the zone comes from TZ on POSIX only";
  testing::ScopedEnvironment zone(u"TZ", u"UTC0");
  const auto began = std::chrono::steady_clock::now();
  const std::int64_t before = LocalClockNow();
  const std::int64_t utc = CurrentEntryTime();
  const std::int64_t after = LocalClockNow();
  EXPECT_LE(before, utc);
  EXPECT_LE(utc, after);

  platform::SetEnvironmentValue(u"TZ", u"ZZZ-3");  // three hours east of UTC
  const std::int64_t east = CurrentEntryTime();
  // Three hours on, plus the seconds the clock moved meanwhile, however long
  // a busy machine took: whole seconds, one more for a second begun between.
  const std::int64_t moved =
      std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count() + 1;
  EXPECT_GE(east - utc, 3 * 3600);
  EXPECT_LE(east - utc, 3 * 3600 + moved);
}

}  // namespace
}  // namespace zeltar

// The rule of stamp proofs: at and around a grain and a tick after the times.
#include "platform/stamp_proof.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace zeltar::platform {
namespace {

// Times, grains and ticks here are all in nanoseconds, so kTick is 10 ms.
constexpr std::int64_t kSecond = 1000000000;
constexpr std::int64_t kTick = 10000000;

// The expected grain is the largest of the listed steps that divides the time without remainder. A
// time 20000000 ns past an odd second is no whole second but is a multiple of 10000000, so its
// grain is 10 ms.
TEST(StampProof, ApparentGrainIsTheRoundestStepATimeMayComeFrom) {
  const struct {
    std::int64_t time;
    std::int64_t grain;
  } cases[] = {
      {1700000000 * kSecond, 2 * kSecond},        // an even second: FAT's, perhaps
      {1700000001 * kSecond, kSecond},            // an odd one: whole seconds
      {1700000001 * kSecond + 20000000, 10000000},  // exFAT's 10 ms
      {1700000001 * kSecond + 3000000, 1000000},
      {1700000001 * kSecond + 5000, 1000},
      {1700000001 * kSecond + 300, 100},          // NTFS's 100 ns
      {1700000001 * kSecond + 123456789, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(ApparentGrain(c.time), c.grain);
  }
}

// Proof needs the clock to be at least grain plus tick past the times, where the grain is the
// larger of the one in the facts and the apparent one. An even second with a stated grain of 1
// still waits 2 s + 10 ms.
TEST(StampProof, TimesProveOnceAGrainAndATickHavePassed) {
  const std::int64_t fine = 1700000001 * kSecond + 123456789;
  const std::int64_t second = 1700000001 * kSecond;
  const std::int64_t even = 1700000000 * kSecond;
  const struct {
    const char* label;
    std::int64_t times;
    // In order: a flag that rules proof out, a flag that gives it at once, the grain and the tick.
    StampFacts facts;
    std::int64_t after;  // the clock, this long after the times
    bool proves;
  } cases[] = {
      {"fine, within the tick", fine, {false, false, 1, kTick}, kTick, false},
      {"fine, a tick on", fine, {false, false, 1, kTick}, kTick + 1, true},
      {"one second, within grain and tick", second, {false, false, kSecond, kTick},
       kSecond + kTick - 1, false},
      {"one second, a grain and a tick on", second, {false, false, kSecond, kTick},
       kSecond + kTick, true},
      {"grain of the type, fine times", fine, {false, false, kSecond, kTick}, kSecond, false},
      {"even second: FAT's two", even, {false, false, 1, kTick}, kSecond + kTick, false},
      {"even second, two seconds on", even, {false, false, 1, kTick}, 2 * kSecond + kTick, true},
      {"multigrain at once", fine, {false, true, 1, kTick}, 0, true},
      {"network never", fine, {true, false, 1, kTick}, 3600 * kSecond, false},
      {"times after the clock", fine, {false, false, 1, kTick}, -kSecond, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(TimesProveChanges(c.times, c.times, c.times + c.after, c.facts), c.proves);
    // Both times must prove: the later one decides.
    EXPECT_EQ(TimesProveChanges(c.times - kSecond, c.times, c.times + c.after, c.facts), c.proves);
    // Moving one time back a second flips even and odd seconds. For the odd-second row that
    // proves, the earlier time has a 2 s grain and is exactly 2 s + 10 ms old, so it still proves.
    EXPECT_EQ(TimesProveChanges(c.times, c.times - kSecond, c.times + c.after, c.facts), c.proves);
  }
}

}  // namespace
}  // namespace zeltar::platform

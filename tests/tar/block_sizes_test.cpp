// Block rounding and the copy chunk size.
#include "tar/block_sizes.h"

#include <gtest/gtest.h>

#include <utility>

namespace zeltar {
namespace {

// Exact multiples of 512 stay put and one byte more takes a whole further block; the last two rows
// need 64-bit arithmetic, as 2147483647 already rounds to 2^31.
TEST(RoundUpToBlockTest, Table) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 0},
      {1, 512},
      {511, 512},
      {512, 512},
      {513, 1024},
      {2147483647, 2147483648},
      {8589934593, 8589935104},
  };
  for (auto [count, rounded] : cases) {
    // A failed EXPECT_EQ prints the two results but not the input, so the trace names the row.
    SCOPED_TRACE(count);
    EXPECT_EQ(RoundUpToBlock(count), rounded);
  }
}

TEST(CopyChunkSizeTest, Table) {
  // The expected chunk is half the memory, held within 1 to 32767: 65535 halves to 32767.5, whose
  // even neighbour 32768 is over the cap.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {2147483647, 32767},
      {65536, 32767},
      {65535, 32767},
      {65534, 32767},
      {65533, 32766},  // 32766.5 goes to the even neighbour
      {65531, 32766},  // 32765.5 as well
      {1000, 500},
      {3, 2},
      {2, 1},
      {1, 1},  // never 0
      {0, 1},
  };
  for (auto [memory, chunk] : cases) {
    SCOPED_TRACE(memory);
    EXPECT_EQ(CopyChunkSize(memory), chunk);
  }
}

}  // namespace
}  // namespace zeltar

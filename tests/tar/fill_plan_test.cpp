// The fills that both copies of a large entry follow, and the sizes behind them.
#include "tar/fill_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace zeltar {
namespace {

TEST(CopySizesForTest, Table) {
  struct Case {
    std::int64_t memory;
    std::int64_t chunk;
    std::size_t gather;
  };
  // With 400000 bytes, half is 200000, which holds 48 whole pages of 4096: 196608. With 10000,
  // half is 5000, where whole pages would give only 4096, less than the chunk of 5000, so gather
  // stays at the chunk.
  const Case cases[] = {
      {2147483647, 32767, 262144},  // the largest buffer
      {400000, 32767, 196608},      // half the memory, in whole pages
      {10000, 5000, 5000},          // never less than a piece
      {0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.memory);
    const CopySizes sizes = CopySizesFor(c.memory);
    EXPECT_EQ(sizes.chunk, c.chunk);
    EXPECT_EQ(sizes.gather, c.gather);
  }
}

// The tail is the zero to 511 bytes that fill the last block, plus 1024 for the end marker. For
// 100000 bytes the last block holds 160, so 352 + 1024 = 1376.
TEST(TailSizeTest, PaddingToTheBlockAndTheEndMarker) {
  EXPECT_EQ(TailSize(0), 1024u);
  EXPECT_EQ(TailSize(1), 1535u);
  EXPECT_EQ(TailSize(512), 1024u);
  EXPECT_EQ(TailSize(100000), 1376u);
}

// Every fill of a plan: (done, start, count, with_tail).
using Fills = std::vector<std::tuple<std::int64_t, std::size_t, std::size_t, bool>>;

// Walks a plan as a copy would: each fill starts where the one before ended, and a count of zero
// ends the walk.
Fills AllFills(const FillPlan& plan) {
  Fills fills;
  for (Fill fill = PlanFill(plan, 0); fill.count > 0;
       fill = PlanFill(plan, fill.done + static_cast<std::int64_t>(fill.count))) {
    fills.emplace_back(fill.done, fill.start, fill.count, fill.with_tail);
  }
  return fills;
}

TEST(PlanFillTest, Table) {
  struct Case {
    const char* what;
    FillPlan plan;
    Fills fills;
  };
  // Plans are offset, size and buffer. In the second, the first fill starts 1536 into the buffer
  // and takes 262144 - 1536 = 260608 bytes, so it ends at archive offset 262144, a page boundary.
  // In the third, 100 bytes of buffer are left but the tail needs 1124, so with_tail stays false
  // and no further fill is listed for it.
  const Case cases[] = {
      {"one fill from the data's place in its page, the tail along",
       {512, 100000, 262144},
       {{0, 512, 100000, true}}},
      {"the first fill ends at a page, later ones are whole buffers",
       {1536, 600000, 262144},
       {{0, 1536, 260608, false}, {260608, 0, 262144, false}, {522752, 0, 77248, true}}},
      {"no room for the tail behind the last fill: it goes alone",
       {0, 262044, 262144},
       {{0, 0, 262044, false}}},
      {"the tail rides along with exactly its room",
       {0, 262144 - 1024, 262144},
       {{0, 0, 261120, true}}},
      {"a buffer of less than two pages starts at its beginning",
       {1000, 12000, 5000},
       {{0, 0, 5000, false}, {5000, 0, 5000, false}, {10000, 0, 2000, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(AllFills(c.plan), c.fills);
  }
}

TEST(PlanFillTest, FillsCoverTheDataInWritesThatEndAtPages) {
  // Behind the first fill, every write begins at a page of the archive.
  const FillPlan plan{4096 * 3 + 1024, 1000000, 65536};
  std::int64_t end = plan.offset;
  for (Fill fill = PlanFill(plan, 0); fill.count > 0;
       fill = PlanFill(plan, fill.done + static_cast<std::int64_t>(fill.count))) {
    SCOPED_TRACE(fill.done);
    // Equality rules out both a gap and an overlap between neighbouring fills.
    EXPECT_EQ(FillOffset(plan, fill), end);
    if (fill.done > 0) {
      EXPECT_EQ(FillOffset(plan, fill) % 4096, 0);
    }
    end += static_cast<std::int64_t>(fill.count);
  }
  EXPECT_EQ(end, plan.offset + plan.size);
}

TEST(ReadFillTest, ReadsPiecesUntilTheCountOrTheSourcesEnd) {
  struct Case {
    std::size_t count;
    std::size_t source;  // bytes the source still holds
    std::vector<std::size_t> pieces;
    std::size_t got;
    bool ended;
  };
  // The end is reported only when a read gives less than asked: 7 bytes come as 4 and 3, and the
  // short second read stops the loop. Exactly 8 of 8 leaves ended false, since no read fell short.
  const Case cases[] = {
      {10, 100, {4, 4, 2}, 10, false},
      {10, 7, {4, 4}, 7, true},
      {8, 8, {4, 4}, 8, false},
      {8, 0, {4}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " of " << c.source);
    std::size_t left = c.source;
    std::vector<std::size_t> pieces;
    std::size_t got = 0;
    bool ended = false;
    const platform::Status status = ReadFill(
        c.count, 4,
        [&](std::size_t at, std::size_t piece, std::size_t* read) {
          // Each piece must land right behind the bytes already read.
          EXPECT_EQ(at, c.source - left);
          pieces.push_back(piece);
          *read = std::min(piece, left);
          left -= *read;
          return platform::Status{};
        },
        &got, &ended);
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(ended, c.ended);
  }
}

TEST(ReadFillTest, StopsAtTheFirstFailedRead) {
  int reads = 0;
  std::size_t got = 0;
  bool ended = false;
  const platform::Status status = ReadFill(
      10, 4,
      [&](std::size_t, std::size_t piece, std::size_t* read) {
        if (++reads == 2) return platform::Status{platform::Error::kIo, 5};
        *read = piece;
        return platform::Status{};
      },
      &got, &ended);
  EXPECT_EQ(status.error, platform::Error::kIo);
  EXPECT_EQ(reads, 2);
  // Only the first piece counts; the failed read adds nothing and is not taken for the source's
  // end.
  EXPECT_EQ(got, 4u);
  EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace zeltar

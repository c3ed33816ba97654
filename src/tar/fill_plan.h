// How a large entry's data, its padding and the end marker go to the archive
// through a buffer: the sizes of the pieces and fills, and where each fill
// lies. The buffer copy and the pipe copy both follow it, so the archive gets
// the same writes at the same offsets whichever of them copies.
#ifndef ZELTAR_TAR_FILL_PLAN_H_
#define ZELTAR_TAR_FILL_PLAN_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace zeltar {

// The source is read in pieces of at most `chunk` bytes (CopyChunkSize of the
// available memory), gathered in a buffer of `gather` bytes (whole pages,
// never more than half the available memory, never less than a piece). They
// change how the bytes move, never which bytes land where.
struct CopySizes {
  std::int64_t chunk = 0;
  std::size_t gather = 0;
};
CopySizes CopySizesFor(std::int64_t available_memory);

// CopySizesFor the available memory, read once per process: reading it costs
// more than copying a small entry.
const CopySizes& RunCopySizes();

// The padding to the next block and the two-block end marker behind `size`
// bytes of data: at most 1535 bytes.
std::size_t TailSize(std::int64_t size);

// `size` bytes of data for the archive at `offset`, through a buffer of
// `capacity` bytes.
struct FillPlan {
  std::int64_t offset = 0;
  std::int64_t size = 0;
  std::size_t capacity = 0;
};

// One fill of the buffer and its one write to the archive.
struct Fill {
  std::int64_t done = 0;   // bytes of data written before it
  std::size_t start = 0;   // where its data begins in the buffer
  std::size_t count = 0;   // bytes of data in it; 0 once all the data is written
  bool with_tail = false;  // the tail follows its data in the buffer and the write
};

// The fill after `done` bytes of data. The first one starts at the data's
// place within its page (in a buffer of two pages or more), so that every
// later write covers whole pages of the archive; the last one carries the
// tail when the buffer has room for it behind the data. Without that room
// the tail goes in a write of its own, at offset + size.
Fill PlanFill(const FillPlan& plan, std::int64_t done);

// Where `fill` goes in the archive, and how many bytes it writes there.
inline std::int64_t FillOffset(const FillPlan& plan, const Fill& fill) {
  return plan.offset + fill.done;
}
inline std::size_t FillBytes(const FillPlan& plan, const Fill& fill) {
  return fill.count + (fill.with_tail ? TailSize(plan.size) : 0);
}

// Reads `count` bytes of a fill through `read_piece(at, piece, &read)`, which
// reads at most `piece` bytes to the fill's byte `at` and tells how many
// came, in pieces of at most
// `chunk`, until all are in or the source has ended, which `*ended` then
// tells (a piece that gives fewer bytes comes only at the source's end). The
// first failed read's status, with `*got` the bytes read before it.
template <typename ReadPiece>
platform::Status ReadFill(std::size_t count, std::int64_t chunk, ReadPiece read_piece,
                          std::size_t* got, bool* ended) {
  *got = 0;
  while (*got < count && !*ended) {
    const auto piece = static_cast<std::size_t>(
        std::min<std::int64_t>(chunk, static_cast<std::int64_t>(count - *got)));
    std::size_t read = 0;
    if (platform::Status status = read_piece(*got, piece, &read); !status.ok()) return status;
    *got += read;
    *ended = read < piece;
  }
  return {};
}

}  // namespace zeltar

#endif  // ZELTAR_TAR_FILL_PLAN_H_

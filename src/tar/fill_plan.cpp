// The fills of a large entry's copy and the sizes behind them.
#include "tar/fill_plan.h"

#include "tar/block_sizes.h"
#include "tar/tar_block.h"

namespace zeltar {
namespace {

// The archive gets whole pages from a buffer of up to this many bytes.
constexpr std::size_t kPageSize = 4096;
constexpr std::size_t kLargestGather = 256 * 1024;

}  // namespace

CopySizes CopySizesFor(std::int64_t available_memory) {
  const std::int64_t chunk = CopyChunkSize(available_memory);
  const std::int64_t half = std::max<std::int64_t>(available_memory / 2, 0);
  std::size_t gather = std::min<std::size_t>(
      kLargestGather, static_cast<std::size_t>(half) / kPageSize * kPageSize);
  gather = std::max(gather, static_cast<std::size_t>(chunk));
  return CopySizes{chunk, gather};
}

const CopySizes& RunCopySizes() {
  static const CopySizes sizes = CopySizesFor(platform::AvailablePhysicalMemory());
  return sizes;
}

std::size_t TailSize(std::int64_t size) {
  return static_cast<std::size_t>(RoundUpToBlock(size) - size + 2 * kBlockSize);
}

Fill PlanFill(const FillPlan& plan, std::int64_t done) {
  Fill fill;
  fill.done = done;
  if (done >= plan.size) return fill;
  if (done == 0 && plan.capacity >= 2 * kPageSize) {
    fill.start = static_cast<std::size_t>(plan.offset) % kPageSize;
  }
  fill.count = static_cast<std::size_t>(std::min<std::int64_t>(
      plan.size - done, static_cast<std::int64_t>(plan.capacity - fill.start)));
  fill.with_tail = done + static_cast<std::int64_t>(fill.count) == plan.size &&
                   plan.capacity - (fill.start + fill.count) >= TailSize(plan.size);
  return fill;
}

}  // namespace zeltar

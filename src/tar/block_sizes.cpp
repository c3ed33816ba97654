// Block rounding and the size of the copy buffer.
#include "tar/block_sizes.h"

#include "tar/tar_block.h"

namespace zeltar {

std::int64_t RoundUpToBlock(std::int64_t count) {
  if (count <= 0) return 0;
  return (count + kBlockSize - 1) / kBlockSize * kBlockSize;
}

std::int64_t CopyChunkSize(std::int64_t available_memory) {
  constexpr std::int64_t kMaxChunk = 32767;
  if (available_memory < 0) available_memory = 0;
  if (available_memory > 2 * kMaxChunk) return kMaxChunk;
  std::int64_t half = available_memory / 2;
  // An odd count halves to x.5, which goes to the even neighbour.
  if (available_memory % 2 == 1 && half % 2 == 1) ++half;
  return half < 1 ? 1 : half;
}

}  // namespace zeltar

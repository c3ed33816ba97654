// Block rounding and the size of the copy buffer.
#ifndef ZELTAR_TAR_BLOCK_SIZES_H_
#define ZELTAR_TAR_BLOCK_SIZES_H_

#include <cstdint>

namespace zeltar {

// Smallest multiple of 512 not below `count` (count >= 0).
std::int64_t RoundUpToBlock(std::int64_t count);

// Bytes per copy chunk for the given available memory: 32767, or half of it
// rounded half to even when that is smaller; never below 1.
std::int64_t CopyChunkSize(std::int64_t available_memory);

}  // namespace zeltar

#endif  // ZELTAR_TAR_BLOCK_SIZES_H_

// Writing an entry's bytes into the archive: a small source in one write, a
// larger one through the copy pipe, else copied inside the system, else
// through the buffer.
#include "tar/entry_data.h"

#include <algorithm>
#include <array>

#include "tar/buffer_copy.h"
#include "tar/entry_writes.h"
#include "tar/fill_plan.h"
#include "tar/kernel_copy.h"
#include "tar/pipe_copy.h"
#include "tar/tar_block.h"

namespace zeltar {
namespace {

using platform::FileHandle;

constexpr std::size_t kLargestChunk = 32767;  // CopyChunkSize never gives more
constexpr std::size_t kMaxTail = kBlockSize - 1 + 2 * kBlockSize;

// A source that fits in one piece: one read into the buffer, which then
// carries the data, its padding and the end marker to the archive in one
// write. At most `size` bytes of the source, zeros where it ended early, and
// no entry when the read fails.
bool WriteSmallDataAndTail(FileHandle source, FileHandle archive, std::int64_t offset,
                           std::int64_t size, EntryOutcome* outcome) {
  std::array<char, kLargestChunk + kMaxTail> buffer;
  const auto count = static_cast<std::size_t>(size);
  std::size_t got = 0;
  if (!Succeeded(platform::ReadFile(source, buffer.data(), count, &got), EntryFailure::kSourceRead,
                 outcome)) {
    return false;
  }
  const std::size_t total = count + TailSize(size);
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(got),
            buffer.begin() + static_cast<std::ptrdiff_t>(total), '\0');
  return WriteAllAt(archive, offset, buffer.data(), total, outcome);
}

}  // namespace

std::int64_t ChunkSize() { return RunCopySizes().chunk; }

bool WriteDataAndTail(FileHandle source, FileHandle archive, std::int64_t offset, std::int64_t size,
                      EntryOutcome* outcome) {
  if (size == 0) return WriteZerosAt(archive, offset, TailSize(size), outcome);
  if (size <= ChunkSize()) return WriteSmallDataAndTail(source, archive, offset, size, outcome);
  switch (CopyThroughPipe(source, archive, offset, size, outcome)) {
    case PipeCopy::kDone:
      return true;
    case PipeCopy::kFailed:
      return false;
    case PipeCopy::kUnavailable:
      break;
  }
  switch (CopyInsideSystem(source, archive, offset, size, outcome)) {
    case KernelCopy::kDone:
      return true;
    case KernelCopy::kFailed:
      return false;
    case KernelCopy::kUnavailable:
      break;
  }
  return CopyThroughBuffer(source, archive, offset, size, outcome);
}

}  // namespace zeltar

// The copy inside the system: the source copied to the archive in calls that
// start at a piece and double up to kLargestCall, then the tail.
#include "tar/kernel_copy.h"

#include <algorithm>

#include "tar/buffer_copy.h"
#include "tar/entry_writes.h"
#include "tar/fill_plan.h"
#include "tar/tar_block.h"

namespace zeltar {
namespace {

// Few calls for a large source, each short enough to end soon after an
// interrupt; the first ones small, so that a source that turns out shorter
// costs little.
constexpr std::int64_t kLargestCall = std::int64_t{64} << 20;

}  // namespace

KernelCopy CopyInsideSystem(platform::FileHandle source, platform::FileHandle archive,
                            std::int64_t offset, std::int64_t size, EntryOutcome* outcome) {
  std::int64_t done = 0;
  std::int64_t call = std::max<std::int64_t>(RunCopySizes().chunk, 1);
  while (done < size) {
    const auto want = static_cast<std::size_t>(std::min(call, size - done));
    std::size_t copied = 0;
    bool write_failed = false;
    const platform::Status status =
        platform::CopyFileToFileAt(source, archive, offset + done, want, &copied, &write_failed);
    const bool refused = status.error == platform::Error::kNotDiskFile;
    if (done == 0 && (refused || (status.ok() && copied == 0))) return KernelCopy::kUnavailable;
    if (!status.ok() && !refused) {
      NoteFailure(outcome, write_failed ? EntryFailure::kWrite : EntryFailure::kSourceRead, status);
      return KernelCopy::kFailed;
    }
    if (refused || copied == 0) {
      // The buffer reads on from the last whole block copied (the padding
      // behind the rest is then the entry's own), and pads with zeros what
      // the source no longer holds.
      const std::int64_t back = done / kBlockSize * kBlockSize;
      if (back != done &&
          !Succeeded(platform::SeekFile(source, back), EntryFailure::kSourceRead, outcome)) {
        return KernelCopy::kFailed;
      }
      return CopyThroughBuffer(source, archive, offset + back, size - back, outcome)
                 ? KernelCopy::kDone
                 : KernelCopy::kFailed;
    }
    done += static_cast<std::int64_t>(copied);
    call = std::min(call * 2, kLargestCall);
  }
  return WriteZerosAt(archive, offset + size, TailSize(size), outcome) ? KernelCopy::kDone
                                                                       : KernelCopy::kFailed;
}

}  // namespace zeltar

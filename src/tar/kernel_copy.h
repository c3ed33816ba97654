// A large entry's data copied inside the system, file to file.
#ifndef ZELTAR_TAR_KERNEL_COPY_H_
#define ZELTAR_TAR_KERNEL_COPY_H_

#include <cstdint>

#include "platform/platform.h"
#include "tar/append.h"

namespace zeltar {

enum class KernelCopy { kDone, kFailed, kUnavailable };

// What CopyThroughBuffer writes, the same bytes at the same offsets, copied
// by the system from the source to the archive without passing through the
// program (CopyFileToFileAt), in calls of growing size. kUnavailable, nothing
// written and the source's position unchanged, where the system refuses the
// first call or it gives nothing (a file whose length says more than it
// reads): the buffer copies instead. A source that ends early,
// or a refusal after the first call, leaves the rest from the last whole
// block copied (the source sought back there; it started at 0) to
// CopyThroughBuffer, which pads it with zeros or reads on. kFailed, the failure noted, when a
// read or a write fails.
//
// The bytes are in the archive's own pages once a call returns, so a change
// that another program makes to the source later cannot reach them; one made
// during a call is like one made during a read. No look at the source's
// times is needed.
KernelCopy CopyInsideSystem(platform::FileHandle source, platform::FileHandle archive,
                            std::int64_t offset, std::int64_t size, EntryOutcome* outcome);

}  // namespace zeltar

#endif  // ZELTAR_TAR_KERNEL_COPY_H_

// A large entry's data copied through the program's buffer.
#ifndef ZELTAR_TAR_BUFFER_COPY_H_
#define ZELTAR_TAR_BUFFER_COPY_H_

#include <cstdint>

#include "platform/platform.h"
#include "tar/append.h"

namespace zeltar {

// `size` bytes of `source` from its position, their padding and the end
// marker, written at `offset` of `archive` in the fills of PlanFill, through
// one page-aligned buffer of RunCopySizes().gather bytes that the run takes
// for its first large source and keeps. Exactly `size` bytes are copied: a
// source that ends early (it shrank) is padded with zeros, so the data always
// matches the header. False, the failure noted, when a read or a write fails
// or the buffer cannot be had: an entry whose data could not be read is not
// written.
bool CopyThroughBuffer(platform::FileHandle source, platform::FileHandle archive,
                       std::int64_t offset, std::int64_t size, EntryOutcome* outcome);

}  // namespace zeltar

#endif  // ZELTAR_TAR_BUFFER_COPY_H_

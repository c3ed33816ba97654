// A large entry's data copied through the system's copy pipe.
#ifndef ZELTAR_TAR_PIPE_COPY_H_
#define ZELTAR_TAR_PIPE_COPY_H_

#include <cstdint>

#include "platform/platform.h"
#include "tar/append.h"

namespace zeltar {

enum class PipeCopy { kDone, kFailed, kUnavailable };

// What CopyThroughBuffer writes, the same fills at the same offsets, moved
// through the run's copy pipe (opened for the first large source) instead of
// the program's buffer. kUnavailable, before anything was read, where the
// system has no such pipe or cannot splice this source: the buffer copies
// instead. kFailed, the failure noted, when a read or a write fails; the pipe
// is then dropped, and the next large source gets a new one.
//
// A pipe holds the source's cached pages themselves, not copies: a change
// that another program makes to the source before they reach the archive
// would show in them, where a read would have taken the bytes as they were.
// So the source's times are looked at before each fill and after its write;
// when they differ, that fill and the rest go again through the buffer,
// which reads the source as it is now. Times that cannot show a change (too
// recent for the grain of the source's file system, or a network one's)
// give kUnavailable.
PipeCopy CopyThroughPipe(platform::FileHandle source, platform::FileHandle archive,
                         std::int64_t offset, std::int64_t size, EntryOutcome* outcome);

}  // namespace zeltar

#endif  // ZELTAR_TAR_PIPE_COPY_H_

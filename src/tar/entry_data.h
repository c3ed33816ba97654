// Writing an entry's bytes into the archive: its data, padding and end marker.
#ifndef ZELTAR_TAR_ENTRY_DATA_H_
#define ZELTAR_TAR_ENTRY_DATA_H_

#include <cstdint>

#include "platform/platform.h"
#include "tar/append.h"

namespace zeltar {

// The largest piece read from a source at a time (CopyChunkSize of the
// available memory, read once per process).
std::int64_t ChunkSize();

// `size` bytes of `source` from its position, their padding and the end
// marker, written at `offset` of `archive`: one write for a source of one
// piece; for a larger one the system's copy pipe, else its copy from file to
// file, else the program's buffer.
// At most `size` bytes of the source; zeros where it ended early; no entry
// (false, the failure noted) when a read or write fails.
bool WriteDataAndTail(platform::FileHandle source, platform::FileHandle archive,
                      std::int64_t offset, std::int64_t size, EntryOutcome* outcome);

}  // namespace zeltar

#endif  // ZELTAR_TAR_ENTRY_DATA_H_

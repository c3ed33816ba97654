// Writing an entry's bytes into the archive: its data, padding and end marker,
// and the bookkeeping of the first failure on the way.
#ifndef ZELTAR_TAR_ENTRY_DATA_H_
#define ZELTAR_TAR_ENTRY_DATA_H_

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "tar/append.h"

namespace zeltar {

// Notes the first failure of an entry; a later one (a take-back that fails
// too) leaves it.
void NoteFailure(EntryOutcome* outcome, EntryFailure failure, platform::Status status = {});

// The check after a file operation: whether it succeeded; a failure is noted
// for the entry as `failure`.
bool Succeeded(platform::Status status, EntryFailure failure, EntryOutcome* outcome);

// Writes `size` bytes at `offset`: whether all of them went; a failure is
// noted as kWrite.
bool WriteAllAt(platform::FileHandle file, std::int64_t offset, const char* data, std::size_t size,
                EntryOutcome* outcome);

// WriteAllAt of `count` zero bytes, at most a block less one and the end
// marker (1535).
bool WriteZerosAt(platform::FileHandle file, std::int64_t offset, std::size_t count,
                  EntryOutcome* outcome);

// The largest piece read from a source at a time (CopyChunkSize of the
// available memory, read once per process).
std::int64_t ChunkSize();

// `size` bytes of `source` from its position, their padding and the end
// marker, written at `offset` of `archive`: one write for a source of one
// piece, the system's copy pipe or the program's buffer for a larger one.
// At most `size` bytes of the source; zeros where it ended early; no entry
// (false, the failure noted) when a read or write fails.
bool WriteDataAndTail(platform::FileHandle source, platform::FileHandle archive,
                      std::int64_t offset, std::int64_t size, EntryOutcome* outcome);

}  // namespace zeltar

#endif  // ZELTAR_TAR_ENTRY_DATA_H_

// The writes of an entry to the archive, and the first failure on the way
// noted in its outcome.
#ifndef ZELTAR_TAR_ENTRY_WRITES_H_
#define ZELTAR_TAR_ENTRY_WRITES_H_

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

}  // namespace zeltar

#endif  // ZELTAR_TAR_ENTRY_WRITES_H_

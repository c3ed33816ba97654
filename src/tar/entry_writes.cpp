// Writes at an offset with the entry's failure noted.
#include "tar/entry_writes.h"

#include <array>

#include "tar/tar_block.h"

namespace zeltar {
namespace {

// The padding to the next block (at most 511 bytes) and the two-block end marker.
constexpr std::array<char, kBlockSize - 1 + 2 * kBlockSize> kZeros{};

}  // namespace

void NoteFailure(EntryOutcome* outcome, EntryFailure failure, platform::Status status) {
  if (outcome->failure != EntryFailure::kNone) return;
  outcome->failure = failure;
  outcome->status = status;
}

bool Succeeded(platform::Status status, EntryFailure failure, EntryOutcome* outcome) {
  if (!status.ok()) NoteFailure(outcome, failure, status);
  return status.ok();
}

bool WriteAllAt(platform::FileHandle file, std::int64_t offset, const char* data,
                std::size_t size, EntryOutcome* outcome) {
  std::size_t written = 0;
  return Succeeded(platform::WriteFileAt(file, offset, data, size, &written), EntryFailure::kWrite,
                   outcome) &&
         written == size;
}

bool WriteZerosAt(platform::FileHandle file, std::int64_t offset, std::size_t count,
                  EntryOutcome* outcome) {
  return WriteAllAt(file, offset, kZeros.data(), count, outcome);
}

}  // namespace zeltar

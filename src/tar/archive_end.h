// Finding where the next entry goes in an existing archive.
#ifndef ZELTAR_TAR_ARCHIVE_END_H_
#define ZELTAR_TAR_ARCHIVE_END_H_

#include <cstdint>
#include <optional>

#include "platform/platform.h"
#include "tar/header.h"

namespace zeltar {

// Where a scan stands: the offset of the next block to look at, and the size
// that a pax extended header before it passes on to the entry found there.
struct ScanState {
  std::int64_t offset = 0;
  std::optional<std::int64_t> pax_size;
  // The PaxField bits of the records of the pax global headers before
  // `offset`: fields that readers set for every entry behind them. (Their
  // size= sizes no data here: readers disagree on that, tarfile skips by the
  // header's own size field.)
  std::uint8_t global_fields = 0;
  // The first of the pax extended or GNU long-name headers before `offset`
  // whose entry has not come yet: should the archive end there, the next
  // header goes in its place, since readers would give it to that entry.
  std::optional<std::int64_t> meta_at;
  bool operator==(const ScanState&) const = default;
};

// Why a scan stopped.
enum class ScanStop {
  kEnd,            // the archive ends at end.offset: the next header goes there
  kReadFailure,    // reading the block at `at` failed (`status`)
  kLengthUnknown,  // the archive's length could not be learnt (`status`)
  kShortFile,      // the file is 1..511 bytes long (`length`) and not all zero
  kBadChecksum,    // the block at `at` is not a header
  kBadSize,        // the header at `at` has a size field that is no number or
                   // one no entry can have
  kTruncated,      // the header at `at` has data or extension blocks past the
                   // end of the file (`length` bytes): a truncated archive
};

// What a scan found: where the archive ends, or why nothing may be written
// and where the scan met it.
struct ScanResult {
  ScanStop stop = ScanStop::kEnd;
  ScanState end;  // kEnd: the state at the end
  // kEnd: where the scan met the end (an all-zero block or the end of the
  // file), behind end.offset when headers that no entry follows lie before it.
  std::int64_t at = 0;
  std::int64_t length = 0;
  platform::Status status;
  bool found() const { return stop == ScanStop::kEnd; }
};

// Scans the archive from offset 0, as GNU tar, bsdtar and Python's tarfile
// read it: every block is a header with a valid checksum, followed by its
// extension blocks (old GNU sparse entries, in a header with the GNU magic)
// and its data, rounded up to whole blocks; a pax extended header's size=
// record sizes the entry after it; a global header's records are noted. The
// archive ends at the first all-zero block or at the end of the file; pax and
// GNU long-name headers that no entry follows before that end are where the
// next header goes.
ScanResult ScanArchive(platform::FileHandle archive);

// Goes on scanning from `state` exactly as ScanArchive does from offset 0, in
// an archive of `length` bytes.
ScanResult ScanFrom(platform::FileHandle archive, ScanState state, std::int64_t length);

}  // namespace zeltar

#endif  // ZELTAR_TAR_ARCHIVE_END_H_

// Finding where the next entry goes in an existing archive.
#ifndef ZELTAR_TAR_ARCHIVE_END_H_
#define ZELTAR_TAR_ARCHIVE_END_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/platform.h"
#include "tar/header.h"

namespace zeltar {

// The entry size a header's size field (bytes 124..135) gives. Octal in three
// pieces, each the value of its leading digits 0..7 (none: 0), weighted 8^10,
// 8^5 and 1; base-256 (byte 124 has its high bit set) as its binary value.
// Empty for a negative or absurdly large base-256 value.
std::optional<std::int64_t> HeaderSizeField(const TarHeader& block);

// Whether the chksum field matches the sum of the block's bytes, taken as
// unsigned or as signed values, with the field itself counted as eight blanks.
bool HasValidChecksum(const TarHeader& block);

// The value of the last well-formed "size=" record in pax extended header
// data ("LEN key=value\n" records), if there is one.
std::optional<std::int64_t> PaxSizeRecord(std::string_view records);

// Scans the archive from offset 0 and gives the offset where the next header
// goes: the first block that is short or begins with a zero byte. Every other
// block is a header followed by its data, rounded up to whole blocks; a pax
// extended header's size= record sizes the entry after it. Headers of that kind
// (and GNU long-name ones) that no entry follows, left by a writer that stopped
// after them, are where the next header goes. Empty when nothing
// may be written: a read fails, a header's checksum is wrong, its size cannot
// be read, or the file is 1..511 bytes long and not all zero.
std::optional<std::int64_t> FindArchiveEnd(platform::FileHandle archive);

// Where a scan stands: the offset of the next block to look at, and the size
// that a pax extended header before it passes on to the entry found there.
struct ScanState {
  std::int64_t offset = 0;
  std::optional<std::int64_t> pax_size;
  // The first of the pax extended or GNU long-name headers before `offset`
  // whose entry has not come yet: should the archive end there, the next
  // header goes in its place, since readers would give it to that entry.
  std::optional<std::int64_t> meta_at;
  bool operator==(const ScanState&) const = default;
};

// Goes on scanning from `state` exactly as FindArchiveEnd does from offset 0,
// and gives the state at the end: its offset is where the next header goes.
std::optional<ScanState> ScanFrom(platform::FileHandle archive, ScanState state);

// The state after the scan has passed over `header`, a block at `state.offset`
// that is not a pax header: unchanged when the block begins with a zero byte
// (the scan stops at it), else behind its data. Empty when the scan would give up.
std::optional<ScanState> PassHeader(const TarHeader& header, ScanState state);

// The end of the archive as a full scan finds it now, without a full scan when
// possible: the state that RememberArchiveEnd kept for this archive is used
// when the archive's stamp shows it unchanged since, and the scan goes on from
// there (so an entry that another program wrote in place behind it is passed
// over too). Any other archive, or any change at all, gives a scan from 0.
std::optional<ScanState> LocateArchiveEnd(platform::FileHandle archive);

// Keeps `state` as the end of `archive` as it stands after our own last write,
// taken with its stamp; call while the archive is still held.
void RememberArchiveEnd(platform::FileHandle archive, const ScanState& state);

// Drops what RememberArchiveEnd kept: the next LocateArchiveEnd scans from 0.
void ForgetArchiveEnd();

}  // namespace zeltar

#endif  // ZELTAR_TAR_ARCHIVE_END_H_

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
// extended header's size= record sizes the entry after it. Empty when nothing
// may be written: a read fails, a header's checksum is wrong, its size cannot
// be read, or the file is 1..511 bytes long and not all zero.
std::optional<std::int64_t> FindArchiveEnd(platform::FileHandle archive);

}  // namespace zeltar

#endif  // ZELTAR_TAR_ARCHIVE_END_H_

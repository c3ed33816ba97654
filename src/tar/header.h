// The header blocks the archiver writes in front of every entry: the 512-byte
// ustar header, and for a name that its fields cannot hold a pax extended
// header before it.
#ifndef ZELTAR_TAR_HEADER_H_
#define ZELTAR_TAR_HEADER_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tar/tar_block.h"

namespace zeltar {

using TarHeader = std::array<char, kBlockSize>;

// Where a name goes in the ustar prefix (at most 155 bytes) and name (at most
// 100) fields, which readers join with a "/": a name of up to 100 bytes stays
// whole in the name field; a longer one is split at the first "/" that leaves
// at most 100 bytes behind it, as libarchive and Python's tarfile split, with
// neither part empty. Empty when no "/" gives such a split.
struct UstarName {
  std::string_view prefix;
  std::string_view name;
  bool operator==(const UstarName&) const = default;
};
std::optional<UstarName> SplitUstarName(std::string_view name);

// Regular file (mode 644, typeflag "0") or directory (755, "5"), owner
// nobody/nogroup 65534. The name goes into the name and prefix fields as
// SplitUstarName places it; one that cannot be split is cut to its first 100
// bytes (its pax extended header holds it whole). The size is ignored for a
// directory. Sizes of 8 GiB and more use the base-256 encoding.
TarHeader BuildTarHeader(std::string_view name, bool is_directory, std::int64_t size,
                         std::int64_t stamp);

// The fields that pax records can set for the entries behind them, as bits:
// a global header that sets any of them makes the entries appended behind it
// set each to their own value.
enum PaxField : std::uint8_t {
  kPaxPath = 1 << 0,
  kPaxSize = 1 << 1,
  kPaxMtime = 1 << 2,
  kPaxUid = 1 << 3,
  kPaxGid = 1 << 4,
  kPaxUname = 1 << 5,
  kPaxGname = 1 << 6,
  kPaxLinkpath = 1 << 7,
};

// Each PaxField with the key of its record, in the order the extended header
// writes them: the one table that the scan, the header and the trace read.
struct PaxFieldKey {
  PaxField field;
  std::string_view key;
};
inline constexpr PaxFieldKey kPaxFieldKeys[] = {
    {kPaxPath, "path"}, {kPaxSize, "size"},   {kPaxMtime, "mtime"}, {kPaxUid, "uid"},
    {kPaxGid, "gid"},   {kPaxUname, "uname"}, {kPaxGname, "gname"}, {kPaxLinkpath, "linkpath"},
};

// The PaxField bit of a record's key; 0 for any other key.
std::uint8_t PaxFieldOfKey(std::string_view key);

// Whether the record path= may hold `name`'s bytes as they are: ASCII, or
// valid UTF-8 where the names' code page is 65001. Any other name goes behind
// hdrcharset=BINARY, so that readers take its bytes as the ustar fields hold
// them.
bool PaxNameIsText(std::string_view name, std::uint32_t code_page);

// An entry as BuildTarHeader gets it, and what its pax extended header must set.
struct PaxEntry {
  std::string_view name;
  bool name_is_text = true;  // PaxNameIsText
  bool is_directory = false;
  std::int64_t size = 0;
  std::int64_t stamp = 0;
  std::uint8_t fields = 0;  // PaxField bits, each set to the entry's own value
};

// The pax extended header (typeflag "x") that goes in front of the ustar
// header of `entry`, with its records, padded to whole blocks; empty when the
// ustar fields hold the name and no field is asked for. path= comes when the
// ustar fields cannot hold the name or kPaxPath is asked for; the others as
// asked, with the values BuildTarHeader writes (linkpath= empty: there is no
// link).
std::string BuildPaxHeader(const PaxEntry& entry);

// BuildPaxHeader's bytes in two parts with the name between them, for a name
// too long to copy: `before` is the header block and the records up to the
// path= record's value, the caller writes the name itself from its own
// memory, and `after` is the rest of the records and the padding. Only for an
// entry whose header holds path= (the name does not fit the ustar fields).
struct PaxHeaderParts {
  std::string before;
  std::string after;
};
PaxHeaderParts BuildPaxHeaderParts(const PaxEntry& entry);

// What the pax extended header of `name` is called itself, as GNU tar names
// it for an entry at the top: "./PaxHeaders/" and the name's last component,
// cut to fit the 100-byte name field.
std::string PaxHeaderName(std::string_view name);

// One pax record: "LEN key=value\n", where LEN counts the whole record.
std::string PaxRecord(std::string_view key, std::string_view value);

}  // namespace zeltar

#endif  // ZELTAR_TAR_HEADER_H_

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

// `width` octal digits of `value`, "0"-padded on the left; a longer number keeps
// only its low-order digits.
std::string OctalField(std::int64_t value, int width);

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

// The pax extended header (typeflag "x") that goes in front of the ustar header
// of `name`, with its records, padded to whole blocks; empty when the ustar
// fields hold the name. The record path= holds `utf8_name` when the name
// converts exactly to UTF-8, else (no `utf8_name`) the name's own bytes behind
// hdrcharset=BINARY.
std::string BuildPaxNameHeader(std::string_view name, const std::optional<std::string>& utf8_name,
                               std::int64_t stamp);

// What the pax extended header of `name` is called itself, as GNU tar names
// it for an entry at the top: "./PaxHeaders/" and the name's last component,
// cut to fit the 100-byte name field.
std::string PaxHeaderName(std::string_view name);

// One pax record: "LEN key=value\n", where LEN counts the whole record.
std::string PaxRecord(std::string_view key, std::string_view value);

}  // namespace zeltar

#endif  // ZELTAR_TAR_HEADER_H_

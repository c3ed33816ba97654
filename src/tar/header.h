// The 512-byte ustar header block the archiver writes for every entry.
#ifndef ZELTAR_TAR_HEADER_H_
#define ZELTAR_TAR_HEADER_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tar/tar_block.h"

namespace zeltar {

using TarHeader = std::array<char, kBlockSize>;

// `width` octal digits of `value`, "0"-padded on the left; a longer number keeps
// only its low-order digits.
std::string OctalField(std::int64_t value, int width);

// Regular file (mode 644, typeflag "0") or directory (755, "5"), owner
// nobody/nogroup 65534, the name cut at 100 bytes, no prefix. The size is
// ignored for a directory. Sizes of 8 GiB and more use the base-256 encoding.
TarHeader BuildTarHeader(std::string_view name, bool is_directory, std::int64_t size,
                         std::int64_t stamp);

}  // namespace zeltar

#endif  // ZELTAR_TAR_HEADER_H_

// The layout of a 512-byte tar header block: where each field lies, how wide
// it is, and the type flags. The writer, the scan and the tests use these
// names, never bare offsets.
#ifndef ZELTAR_TAR_TAR_BLOCK_H_
#define ZELTAR_TAR_TAR_BLOCK_H_

#include <cstddef>
#include <cstdint>

namespace zeltar {

inline constexpr std::int64_t kBlockSize = 512;

// One field of a header block: its first byte and its width in bytes.
struct BlockField {
  std::size_t offset;
  std::size_t width;
  constexpr std::size_t end() const { return offset + width; }
};

namespace ustar {

// The fields of a POSIX ustar header.
inline constexpr BlockField kName{0, 100};
inline constexpr BlockField kMode{100, 8};
inline constexpr BlockField kUid{108, 8};
inline constexpr BlockField kGid{116, 8};
inline constexpr BlockField kSize{124, 12};
inline constexpr BlockField kMtime{136, 12};
inline constexpr BlockField kChecksum{148, 8};
inline constexpr BlockField kTypeflag{156, 1};
inline constexpr BlockField kLinkname{157, 100};
inline constexpr BlockField kMagic{257, 6};
inline constexpr BlockField kVersion{263, 2};
inline constexpr BlockField kUname{265, 32};
inline constexpr BlockField kGname{297, 32};
inline constexpr BlockField kDevmajor{329, 8};
inline constexpr BlockField kDevminor{337, 8};
inline constexpr BlockField kPrefix{345, 155};

// Old GNU sparse headers: the byte that says whether extension blocks follow,
// in the header and in each extension block.
inline constexpr BlockField kGnuSparseExtended{482, 1};
inline constexpr BlockField kGnuExtensionExtended{504, 1};

// Type flags.
inline constexpr char kRegular = '0';
inline constexpr char kHardLink = '1';
inline constexpr char kSymlink = '2';
inline constexpr char kCharDevice = '3';
inline constexpr char kBlockDevice = '4';
inline constexpr char kDirectory = '5';
inline constexpr char kFifo = '6';
inline constexpr char kPaxHeader = 'x';        // pax extended header for the next entry
inline constexpr char kPaxGlobalHeader = 'g';  // pax global header
inline constexpr char kSolarisExtended = 'X';  // Solaris' form of the pax extended header
inline constexpr char kGnuLongName = 'L';      // GNU long name of the next entry
inline constexpr char kGnuLongLink = 'K';      // GNU long link name of the next entry
inline constexpr char kGnuSparse = 'S';        // old GNU sparse file

static_assert(kPrefix.end() == 500, "the ustar fields end at byte 500");
static_assert(kGnuExtensionExtended.end() <= kBlockSize, "every field lies inside the block");

}  // namespace ustar
}  // namespace zeltar

#endif  // ZELTAR_TAR_TAR_BLOCK_H_

// Tar-block helpers for the tests.
#include "support/tar_blocks.h"

#include <algorithm>
#include <cstdio>

namespace zeltar::testing {

std::string Bytes(const TarHeader& block) { return std::string(block.data(), block.size()); }

std::string FieldAt(std::string_view archive, std::size_t offset, BlockField field) {
  return std::string(archive.substr(offset + field.offset, field.width));
}

void PutField(TarHeader& block, BlockField field, std::string_view text) {
  std::copy_n(text.begin(), std::min(text.size(), field.width), block.begin() + field.offset);
}

std::string NameAt(std::string_view archive, std::size_t offset) {
  const std::string name = FieldAt(archive, offset, ustar::kName);
  return name.substr(0, name.find('\0'));
}

unsigned UstarChecksum(const TarHeader& block) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    const bool in_field = i >= ustar::kChecksum.offset && i < ustar::kChecksum.end();
    sum += in_field ? ' ' : static_cast<unsigned char>(block[i]);
  }
  return sum;
}

TarHeader Rechecksum(TarHeader block) {
  char field[16];
  std::snprintf(field, sizeof field, "%06o", UstarChecksum(block));
  std::fill_n(block.begin() + ustar::kChecksum.offset, ustar::kChecksum.width, ' ');
  std::copy_n(field, 7, block.begin() + ustar::kChecksum.offset);  // the digits and their NUL
  return block;
}

}  // namespace zeltar::testing

// Tar-block helpers for the tests.
#include "support/tar_blocks.h"

#include <algorithm>
#include <cstdio>

#include "tar/block_sizes.h"

namespace zeltar::testing {

// Works on archives held whole in memory, with each header addressed by its byte offset. Reads
// build on FieldAt; a changed block goes through Rechecksum last, because the sum covers the
// changed bytes.
std::string Bytes(const TarHeader& block) { return std::string(block.data(), block.size()); }

std::string FieldAt(std::string_view archive, std::size_t offset, BlockField field) {
  return std::string(archive.substr(offset + field.offset, field.width));
}

void PutField(TarHeader& block, BlockField field, std::string_view text) {
  // A text shorter than the field leaves the old bytes after it in place, and no NUL is added.
  std::copy_n(text.begin(), std::min(text.size(), field.width), block.begin() + field.offset);
}

std::string NameAt(std::string_view archive, std::size_t offset) {
  const std::string name = FieldAt(archive, offset, ustar::kName);
  // Without a NUL, find gives npos and the whole field is the name.
  return name.substr(0, name.find('\0'));
}

unsigned UstarChecksum(const TarHeader& block) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    const bool in_field = i >= ustar::kChecksum.offset && i < ustar::kChecksum.end();
    // Where char is signed, a byte 0xE9 would otherwise add -23 instead of 233.
    sum += in_field ? ' ' : static_cast<unsigned char>(block[i]);
  }
  return sum;
}

TarHeader Rechecksum(TarHeader block) {
  char field[16];
  // Six digits suffice: even 512 bytes of 255 sum to 130560, octal 377000.
  std::snprintf(field, sizeof field, "%06o", UstarChecksum(block));
  std::fill_n(block.begin() + ustar::kChecksum.offset, ustar::kChecksum.width, ' ');
  std::copy_n(field, 7, block.begin() + ustar::kChecksum.offset);  // the digits and their NUL
  return block;
}

std::string Zeros(std::size_t count) { return std::string(count, '\0'); }

std::string Padded(std::string data) {
  data.resize(static_cast<std::size_t>(RoundUpToBlock(static_cast<std::int64_t>(data.size()))));
  return data;
}

std::string Data(std::size_t count, char seed) {
  std::string data(count, '\0');
  // The pattern repeats every 23 bytes, which does not divide 512, so a block copied to the wrong
  // place shows: from 'a', the second block starts at 'g'.
  for (std::size_t i = 0; i < count; ++i) data[i] = static_cast<char>(seed + i % 23);
  return data;
}

std::string Member(std::string_view name, char typeflag, std::string_view data) {
  TarHeader block = BuildTarHeader(name, false, static_cast<std::int64_t>(data.size()), 0);
  if (block[ustar::kTypeflag.offset] != typeflag) {
    block[ustar::kTypeflag.offset] = typeflag;
    block = Rechecksum(block);
  }
  return Bytes(block) + Padded(std::string(data));
}

std::int64_t SizeAt(std::string_view archive, std::size_t offset) {
  // Leaves out the field's last byte; "00000001274" gives 700. stoll throws when no octal digit
  // leads.
  return std::stoll(FieldAt(archive, offset, ustar::kSize).substr(0, 11), nullptr, 8);
}

char TypeflagAt(std::string_view archive, std::size_t offset) {
  return archive.at(offset + ustar::kTypeflag.offset);
}

std::string Resized(std::string_view archive, std::size_t offset, std::int64_t size) {
  TarHeader block{};
  std::copy_n(archive.begin() + static_cast<std::ptrdiff_t>(offset), block.size(), block.begin());
  // Built only for its encoded size field; the other bytes stay the archive's. The caller gets the
  // block alone, not a changed archive.
  const TarHeader fresh = BuildTarHeader(NameAt(archive, offset), false, size, 0);
  PutField(block, ustar::kSize, FieldAt(Bytes(fresh), 0, ustar::kSize));
  return Bytes(Rechecksum(block));
}

}  // namespace zeltar::testing

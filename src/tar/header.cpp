// Builds the ustar header block from a template that holds the fixed texts.
#include "tar/header.h"

#include <algorithm>
#include <cstring>

namespace zeltar {
namespace {

// 8^11: the first size that eleven octal digits cannot hold.
constexpr std::int64_t kOctalSizeLimit = std::int64_t{1} << 33;

// The fields that are the same in every block: uid, gid, magic, version,
// uname, gname. Mode, size, mtime, chksum, typeflag and name are filled per
// entry; every other byte stays zero.
constexpr TarHeader MakeTemplate() {
  TarHeader block{};
  auto put = [&block](std::size_t offset, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) block[offset + i] = text[i];
  };
  put(108, "0177776");
  put(116, "0177776");
  put(257, "ustar");
  put(263, "00");
  put(265, "nobody");
  put(297, "nogroup");
  return block;
}

constexpr TarHeader kTemplate = MakeTemplate();
static_assert(sizeof(TarHeader) == kBlockSize, "a header is exactly one block");
static_assert(kTemplate.size() == 512);

void Put(TarHeader& block, std::size_t offset, std::string_view text) {
  std::memcpy(block.data() + offset, text.data(), text.size());
}

// Base-256 size field: marker byte 0x80, then the value big-endian in 11 bytes.
void PutBase256Size(TarHeader& block, std::int64_t size) {
  block[124] = static_cast<char>(0x80);
  auto value = static_cast<std::uint64_t>(size);
  for (int i = 135; i >= 125; --i) {
    block[i] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
}

}  // namespace

std::string OctalField(std::int64_t value, int width) {
  if (width <= 0) return {};
  // Negative values cannot arise from the callers; they are written as 0.
  auto rest = static_cast<std::uint64_t>(std::max<std::int64_t>(value, 0));
  std::string field(static_cast<std::size_t>(width), '0');
  for (int i = width - 1; i >= 0 && rest != 0; --i) {
    field[i] = static_cast<char>('0' + (rest & 7));
    rest >>= 3;
  }
  return field;
}

TarHeader BuildTarHeader(std::string_view name, bool is_directory, std::int64_t size,
                         std::int64_t stamp) {
  TarHeader block = kTemplate;
  Put(block, 0, name.substr(0, 100));
  Put(block, 100, is_directory ? "0000755" : "0000644");
  if (is_directory) size = 0;
  if (size >= kOctalSizeLimit) {
    PutBase256Size(block, size);
  } else {
    Put(block, 124, OctalField(size, 11));
  }
  Put(block, 136, OctalField(stamp, 11));
  Put(block, 148, "        ");
  block[156] = is_directory ? '5' : '0';

  std::int64_t checksum = 0;
  for (char byte : block) checksum += static_cast<unsigned char>(byte);
  Put(block, 148, OctalField(checksum, 7));
  block[155] = '\0';
  return block;
}

}  // namespace zeltar

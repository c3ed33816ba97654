// Header fields and pax records decoded as GNU tar, bsdtar and tarfile read them.
#include "tar/header_fields.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "tar/tar_block.h"

namespace zeltar {
namespace {

std::string_view Field(const TarHeader& block, BlockField field) {
  return std::string_view(block.data() + field.offset, field.width);
}

// The old GNU magic: "ustar", two blanks and a NUL over magic and version.
bool HasGnuMagic(const TarHeader& block) {
  return std::memcmp(block.data() + ustar::kMagic.offset, "ustar  \0", 8) == 0;
}

// How many of the first `count` bytes of `word` (the first byte lowest) are
// octal digits before the first other byte.
std::size_t OctalRun(std::uint64_t word, std::size_t count) {
  // A byte is an octal digit when its top five bits are those of '0'.
  std::uint64_t other = (word & 0xF8F8F8F8F8F8F8F8) ^ 0x3030303030303030;
  if (count < 8) other |= ~std::uint64_t{0} << (8 * count);
  return other == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(other)) / 8;
}

// The value of the first `run` (1..8) bytes of `word`, octal digits with the
// first the most significant: digits joined in pairs, pairs in fours, fours
// into one.
std::uint64_t OctalValue(std::uint64_t word, std::size_t run) {
  word = (word & 0x0707070707070707) << (8 * (8 - run));
  word = ((word & 0x0007000700070007) << 3) + ((word >> 8) & 0x0007000700070007);
  word = ((word & 0x0000003F0000003F) << 6) + ((word >> 16) & 0x0000003F0000003F);
  return ((word & 0xFFF) << 12) + ((word >> 32) & 0xFFF);
}

// The field as NumericField reads it when it is octal digits from its first
// byte up to a NUL or its end, as writers fill it; nothing for any other
// form, which NumericField then reads. The scan reads two such fields of
// every block: here eight bytes at a time, without a branch per digit.
template <const BlockField& field>
std::optional<std::int64_t> PlainOctal(const TarHeader& block) {
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t at = 0; at < field.width;) {
    const std::size_t count = std::min<std::size_t>(8, field.width - at);
    // The eight bytes that end the piece lie inside the block.
    const std::size_t back = 8 - count;
    std::uint64_t word;
    std::memcpy(&word, block.data() + field.offset + at - back, sizeof word);
    word >>= 8 * back;
    const std::size_t run = OctalRun(word, count);
    if (run > 0) value = (value << (3 * run)) + OctalValue(word, run);
    at += run;
    if (run < count) {
      if (at == 0 || block[field.offset + at] != '\0') return std::nullopt;
      break;
    }
  }
  return static_cast<std::int64_t>(value);
}

}  // namespace

std::optional<std::int64_t> NumericField(std::string_view field, bool base256) {
  if (field.empty()) return 0;
  auto first = static_cast<unsigned char>(field[0]);
  if (base256 && (first & 0x80)) {
    if (first & 0x40) return std::nullopt;  // negative in base-256
    std::uint64_t value = first & 0x3F;
    for (char c : field.substr(1)) {
      if (value > (static_cast<std::uint64_t>(kMaxEntrySize) >> 8)) return std::nullopt;
      value = (value << 8) | static_cast<unsigned char>(c);
    }
    if (value > static_cast<std::uint64_t>(kMaxEntrySize)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  // The usual field: octal digits from its first byte to a NUL or its end,
  // which the reading below gives as it stands.
  std::int64_t digits = 0;
  std::size_t at = 0;
  for (; at < field.size(); ++at) {
    const unsigned digit = static_cast<unsigned char>(field[at]) - '0';
    if (digit > 7) break;
    digits = digits * 8 + digit;
  }
  if (at > 0 && (at == field.size() || field[at] == '\0')) return digits;
  field = field.substr(0, field.find('\0'));
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t pos = 0;
  while (pos < field.size() && blank(field[pos])) ++pos;
  // Twelve octal digits hold at most 2^36: no overflow.
  std::int64_t value = 0;
  for (; pos < field.size() && field[pos] >= '0' && field[pos] <= '7'; ++pos) {
    value = value * 8 + (field[pos] - '0');
  }
  for (; pos < field.size(); ++pos) {
    if (!blank(field[pos])) return std::nullopt;
  }
  return value;
}

std::optional<std::int64_t> HeaderSizeField(const TarHeader& block) {
  if (auto plain = PlainOctal<ustar::kSize>(block)) return plain;
  return NumericField(Field(block, ustar::kSize), true);
}

namespace {

// The sum of the block's bytes read as unsigned. Written as each byte's
// distance from a zero block, which compilers turn into one instruction per
// 16 bytes (a sum of absolute differences), and over the block's four
// quarters at once, so that four sums grow side by side instead of one
// waiting for the last: a scan over many small entries spends much of its
// own time here.
std::uint32_t UnsignedSum(const TarHeader& block) {
  static constexpr unsigned char kZeros[kBlockSize] = {};
  constexpr std::size_t kQuarter = kBlockSize / 4;
  std::uint32_t sums[4] = {};
  for (std::size_t i = 0; i < kQuarter; ++i) {
    for (std::size_t quarter = 0; quarter < 4; ++quarter) {
      const std::size_t at = quarter * kQuarter + i;
      const int distance = static_cast<unsigned char>(block[at]) - kZeros[at];
      sums[quarter] += static_cast<std::uint32_t>(distance < 0 ? -distance : distance);
    }
  }
  return sums[0] + sums[1] + sums[2] + sums[3];
}

// The count of the block's bytes from 0x80 on.
std::uint32_t HighBytes(const TarHeader& block) {
  std::uint32_t high = 0;
  for (char c : block) high += static_cast<unsigned char>(c) >> 7;
  return high;
}

}  // namespace

bool HasValidChecksum(const TarHeader& block) {
  std::optional<std::int64_t> stored = PlainOctal<ustar::kChecksum>(block);
  if (!stored) stored = NumericField(Field(block, ustar::kChecksum), false);
  if (!stored) return false;
  // The unsigned sum, with the checksum field counted as eight blanks, is
  // what writers store; only a header that fails it is summed again for the
  // signed reading: the unsigned sum less 256 for every byte from 0x80 on.
  std::uint32_t sum = UnsignedSum(block);
  for (char c : Field(block, ustar::kChecksum)) sum -= static_cast<unsigned char>(c);
  sum += ustar::kChecksum.width * static_cast<std::uint32_t>(' ');
  const std::int64_t unsigned_sum = sum;
  if (*stored == unsigned_sum) return true;
  std::uint32_t high = HighBytes(block);
  for (char c : Field(block, ustar::kChecksum)) high -= static_cast<unsigned char>(c) >> 7;
  const std::int64_t signed_sum = unsigned_sum - 256 * std::int64_t{high};
  return *stored == signed_sum;
}

std::int64_t DataSize(char typeflag, std::int64_t size) {
  return typeflag >= ustar::kHardLink && typeflag <= ustar::kFifo ? 0 : size;
}

// Whether an old GNU sparse header says extension blocks follow it. Only the
// GNU layout has the flag: star's sparse headers (POSIX magic) keep their
// access and change times there.
bool HasSparseExtension(const TarHeader& block) {
  return block[ustar::kTypeflag.offset] == ustar::kGnuSparse && HasGnuMagic(block) &&
         block[ustar::kGnuSparseExtended.offset] != 0;
}

bool IsPaxHeader(char typeflag) {
  return typeflag == ustar::kPaxHeader || typeflag == ustar::kSolarisExtended;
}

// Headers that describe the entry after them rather than an entry of their own.
bool IsLongNameHeader(char typeflag) {
  return typeflag == ustar::kGnuLongName || typeflag == ustar::kGnuLongLink;
}

void PaxSizeParser::Feed(char c) {
  if (state_ == State::kBroken) return;
  ++consumed_;
  if (consumed_ > length_ && state_ != State::kLength) return Break();
  bool record_end = state_ != State::kLength && consumed_ == length_;
  switch (state_) {
    case State::kLength:
      if (c >= '0' && c <= '9' && length_ <= kMaxEntrySize / 10) {
        length_ = length_ * 10 + (c - '0');
      } else if (c == ' ' && consumed_ > 1) {
        if (consumed_ >= length_) return Break();
        state_ = State::kKey;
      } else {
        return Break();
      }
      return;
    case State::kKey:
      if (record_end) return Break();
      if (c == '=') {
        fields_ |= PaxFieldOfKey(key_);
        state_ = key_ == "size" ? State::kValue : State::kSkip;
      } else if (key_.size() <= kLongestKey) {
        key_ += c;
      }
      return;
    case State::kValue:
      if (!record_end) {
        // Leading zeros add nothing: readers take a value padded with any
        // number of them, so they must not use up the digits kept.
        if (value_ == "0") value_.clear();
        if (value_.size() < 32) value_ += c;
        return;
      }
      if (c != '\n') return Break();
      if (auto size = DecimalValue(value_)) size_ = size;
      return NextRecord();
    case State::kSkip:
      if (record_end) {
        if (c != '\n') return Break();
        NextRecord();
      }
      return;
    case State::kBroken:
      return;
  }
}

std::optional<std::int64_t> PaxSizeParser::DecimalValue(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (kMaxEntrySize - (c - '0')) / 10) return std::nullopt;  // beyond any real size
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace zeltar

// The scan over an existing archive's headers that finds where it ends.
#include "tar/archive_end.h"

#include <algorithm>
#include <string>

#include "tar/append.h"

namespace zeltar {
namespace {

// Sizes above this cannot be real and would overflow the offset arithmetic.
constexpr std::int64_t kMaxEntrySize = std::int64_t{1} << 62;

// The octal value of the leading digits 0..7 of `piece`.
std::int64_t OctalPiece(std::string_view piece) {
  std::int64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '7') break;
    value = value * 8 + (c - '0');
  }
  return value;
}

std::string_view Field(const TarHeader& block, std::size_t offset, std::size_t width) {
  return std::string_view(block.data() + offset, width);
}

// Streams pax records byte by byte, so that data of any length needs no more
// memory than one key and one size value.
class PaxSizeParser {
 public:
  void Feed(std::string_view bytes) {
    for (char c : bytes) Feed(c);
  }
  std::optional<std::int64_t> size() const { return size_; }

 private:
  enum class State { kLength, kKey, kValue, kSkip, kBroken };

  void Feed(char c) {
    if (state_ == State::kBroken) return;
    ++consumed_;
    if (consumed_ > length_ && state_ != State::kLength) return Break();
    bool record_end = state_ != State::kLength && consumed_ == length_;
    switch (state_) {
      case State::kLength:
        if (c >= '0' && c <= '9' && length_ < kMaxEntrySize) {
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
          state_ = key_ == "size" ? State::kValue : State::kSkip;
        } else if (key_.size() <= 4) {
          key_ += c;
        }
        return;
      case State::kValue:
        if (!record_end) {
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

  static std::optional<std::int64_t> DecimalValue(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > kMaxEntrySize) return std::nullopt;
    return value;
  }

  void NextRecord() {
    state_ = State::kLength;
    length_ = 0;
    consumed_ = 0;
    key_.clear();
    value_.clear();
  }
  void Break() { state_ = State::kBroken; }

  State state_ = State::kLength;
  std::int64_t length_ = 0;    // the record's length, its own digits included
  std::int64_t consumed_ = 0;  // bytes of the record seen so far
  std::string key_;            // at most five bytes: enough to tell "size"
  std::string value_;
  std::optional<std::int64_t> size_;
};

// Reads up to `size` bytes at `offset`; false when a call fails.
bool ReadAt(platform::FileHandle file, std::int64_t offset, char* buffer, std::size_t size,
            std::size_t* got) {
  *got = 0;
  if (!platform::SeekFile(file, offset).ok()) return false;
  while (*got < size) {
    std::size_t transferred = 0;
    if (!platform::ReadFile(file, buffer + *got, size - *got, &transferred).ok()) return false;
    if (transferred == 0) break;
    *got += transferred;
  }
  return true;
}

// Feeds `size` bytes of pax data at `offset` to `parser`; false on a failed or short read.
bool ReadPaxRecords(platform::FileHandle file, std::int64_t offset, std::int64_t size,
                    PaxSizeParser* parser) {
  char buffer[kBlockSize];
  for (std::int64_t done = 0; done < size;) {
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(kBlockSize, size - done));
    std::size_t got = 0;
    if (!ReadAt(file, offset + done, buffer, want, &got)) return false;
    parser->Feed(std::string_view(buffer, got));
    if (got < want) return true;  // the data is cut short; the scan stops at the next block
    done += static_cast<std::int64_t>(got);
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> HeaderSizeField(const TarHeader& block) {
  auto first = static_cast<unsigned char>(block[124]);
  if (first & 0x80) {
    if (first & 0x40) return std::nullopt;  // negative in base-256
    std::uint64_t value = first & 0x3F;
    for (std::size_t i = 125; i < 136; ++i) {
      if (value > (static_cast<std::uint64_t>(kMaxEntrySize) >> 8)) return std::nullopt;
      value = (value << 8) | static_cast<unsigned char>(block[i]);
    }
    if (value > static_cast<std::uint64_t>(kMaxEntrySize)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  return OctalPiece(Field(block, 124, 1)) * 1073741824 + OctalPiece(Field(block, 125, 5)) * 32768 +
         OctalPiece(Field(block, 130, 6));
}

bool HasValidChecksum(const TarHeader& block) {
  // The stored value: optional leading blanks, octal digits, then blanks or zeros.
  std::string_view field = Field(block, 148, 8);
  std::size_t pos = field.find_first_not_of(' ');
  if (pos == std::string_view::npos || field[pos] < '0' || field[pos] > '7') return false;
  std::int64_t stored = 0;
  for (; pos < field.size() && field[pos] >= '0' && field[pos] <= '7'; ++pos) {
    stored = stored * 8 + (field[pos] - '0');
  }
  for (; pos < field.size(); ++pos) {
    if (field[pos] != ' ' && field[pos] != '\0') return false;
  }

  std::int64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    char byte = (i >= 148 && i < 156) ? ' ' : block[i];
    unsigned_sum += static_cast<unsigned char>(byte);
    signed_sum += static_cast<signed char>(byte);
  }
  return stored == unsigned_sum || stored == signed_sum;
}

std::optional<std::int64_t> PaxSizeRecord(std::string_view records) {
  PaxSizeParser parser;
  parser.Feed(records);
  return parser.size();
}

std::optional<std::int64_t> FindArchiveEnd(platform::FileHandle archive) {
  std::int64_t offset = 0;
  std::optional<std::int64_t> pax_size;  // from an extended header, for the next entry
  for (;;) {
    TarHeader block{};
    std::size_t got = 0;
    if (!ReadAt(archive, offset, block.data(), block.size(), &got)) return std::nullopt;
    if (got < block.size()) {
      // Not even one block of something other than zeros: not an archive.
      bool all_zero =
          std::all_of(block.begin(), block.begin() + got, [](char c) { return c == 0; });
      if (offset == 0 && !all_zero) return std::nullopt;
      return offset;
    }
    if (block[0] == '\0') return offset;
    if (!HasValidChecksum(block)) return std::nullopt;
    std::optional<std::int64_t> size = HeaderSizeField(block);
    if (!size) return std::nullopt;

    char typeflag = block[156];
    if (typeflag == 'x') {
      PaxSizeParser parser;
      if (!ReadPaxRecords(archive, offset + kBlockSize, *size, &parser)) return std::nullopt;
      if (parser.size()) pax_size = parser.size();
    } else if (typeflag != 'g') {
      if (pax_size) size = pax_size;
      pax_size.reset();
    }
    offset += kBlockSize + RoundUpToBlock(*size);
  }
}

}  // namespace zeltar

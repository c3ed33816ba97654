// Reading a header block's fields and pax header data as tar readers read them.
#ifndef ZELTAR_TAR_HEADER_FIELDS_H_
#define ZELTAR_TAR_HEADER_FIELDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tar/header.h"

namespace zeltar {

// Sizes above this cannot be real and would overflow the offset arithmetic.
inline constexpr std::int64_t kMaxEntrySize = std::int64_t{1} << 62;

// The value of a numeric header field as GNU tar and tarfile read it: leading
// blanks (space or TAB) skipped, then octal digits, then only blanks up to the
// field's first NUL byte or its end (what follows that NUL does not count); a
// field of blanks only reads as 0. Any other byte before the first NUL makes
// it no number (empty). With `base256`, a field whose first byte has its high
// bit set is base-256: its other bits and the bytes after it, big-endian;
// empty for a negative or absurdly large value.
std::optional<std::int64_t> NumericField(std::string_view field, bool base256);

// The entry size a header's size field (bytes 124..135) gives, by NumericField
// with base-256.
std::optional<std::int64_t> HeaderSizeField(const TarHeader& block);

// Whether the chksum field, read by NumericField (octal only), matches the sum of the
// block's bytes taken as unsigned or as signed values, with the field itself
// counted as eight blanks.
bool HasValidChecksum(const TarHeader& block);

// The bytes of data that follow a header, after its extension blocks: none
// for links, devices, directories and FIFOs (types 1..6), whatever the size
// field says; `size` for every other type.
std::int64_t DataSize(char typeflag, std::int64_t size);

// Whether an old GNU sparse header says extension blocks follow it. Only the
// GNU layout (its magic) has the flag: star's sparse headers (POSIX magic)
// keep their access and change times there.
bool HasSparseExtension(const TarHeader& block);

// A pax extended header: x, and Solaris' X.
bool IsPaxHeader(char typeflag);

// A GNU long name or long link name: it describes the entry after it rather
// than an entry of its own.
bool IsLongNameHeader(char typeflag);

// The records of pax header data ("LEN key=value\n"), fed in pieces of any
// size and streamed byte by byte, so that data of any length needs no more
// memory than one key and one size value: the value of the last well-formed
// "size=" record, and the PaxField bits of the keys, up to the first record
// that is not well-formed.
class PaxSizeParser {
 public:
  void Feed(std::string_view bytes) {
    for (char c : bytes) Feed(c);
  }
  std::optional<std::int64_t> size() const { return size_; }
  std::uint8_t fields() const { return fields_; }

 private:
  enum class State { kLength, kKey, kValue, kSkip, kBroken };

  void Feed(char c);

  static std::optional<std::int64_t> DecimalValue(std::string_view text);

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
  // One byte more than the longest key told apart ("linkpath").
  static constexpr std::size_t kLongestKey = 8;
  std::string key_;  // at most kLongestKey + 1 bytes
  std::string value_;
  std::optional<std::int64_t> size_;
  std::uint8_t fields_ = 0;
};

}  // namespace zeltar

#endif  // ZELTAR_TAR_HEADER_FIELDS_H_

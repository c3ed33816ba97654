// The scan over an existing archive's headers that finds where it ends.
#include "tar/archive_end.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "tar/block_sizes.h"
#include "tar/tar_block.h"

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

std::string_view Field(const TarHeader& block, BlockField field) {
  return std::string_view(block.data() + field.offset, field.width);
}

// Streams pax records byte by byte, so that data of any length needs no more
// memory than one key and one size value.
class PaxSizeParser {
 public:
  void Feed(std::string_view bytes) {
    for (char c : bytes) Feed(c);
  }
  std::optional<std::int64_t> size() const { return size_; }
  std::uint8_t fields() const { return fields_; }

 private:
  enum class State { kLength, kKey, kValue, kSkip, kBroken };

  void Feed(char c) {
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

  static std::optional<std::int64_t> DecimalValue(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      if (value > (kMaxEntrySize - (c - '0')) / 10) return std::nullopt;  // beyond any real size
      value = value * 10 + (c - '0');
    }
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
  // One byte more than the longest key told apart ("linkpath").
  static constexpr std::size_t kLongestKey = 8;
  std::string key_;  // at most kLongestKey + 1 bytes
  std::string value_;
  std::optional<std::int64_t> size_;
  std::uint8_t fields_ = 0;
};

// Compared a block at a time: a scan that goes on from the remembered end
// meets an all-zero block at every entry.
bool AllZero(const char* bytes, std::size_t count) {
  static constexpr char kZeroBlock[kBlockSize] = {};
  for (; count >= sizeof kZeroBlock; bytes += sizeof kZeroBlock, count -= sizeof kZeroBlock) {
    if (std::memcmp(bytes, kZeroBlock, sizeof kZeroBlock) != 0) return false;
  }
  return std::memcmp(bytes, kZeroBlock, count) == 0;
}

// The old GNU magic: "ustar", two blanks and a NUL over magic and version.
bool HasGnuMagic(const TarHeader& block) {
  return std::memcmp(block.data() + ustar::kMagic.offset, "ustar  \0", 8) == 0;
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

// Feeds `size` bytes of pax data at `offset` to `parser`; a failed read's status.
platform::Status ReadPaxRecords(platform::FileHandle file, std::int64_t offset, std::int64_t size,
                                PaxSizeParser* parser) {
  char buffer[kBlockSize];
  for (std::int64_t done = 0; done < size;) {
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(kBlockSize, size - done));
    std::size_t got = 0;
    platform::Status status = platform::ReadFileAt(file, offset + done, buffer, want, &got);
    if (!status.ok()) return status;
    parser->Feed(std::string_view(buffer, got));
    if (got < want) break;  // cannot happen: the length was checked first
    done += static_cast<std::int64_t>(got);
  }
  return {};
}

ScanResult Stopped(ScanStop stop, std::int64_t at, std::int64_t length = 0,
                   platform::Status status = {}) {
  ScanResult result;
  result.stop = stop;
  result.at = at;
  result.length = length;
  result.status = status;
  return result;
}

// The end at `state.offset`: behind headers that still wait for their entry,
// the end is at the first of them.
ScanResult EndAt(ScanState state) {
  ScanResult result;
  result.at = state.offset;
  if (state.meta_at) state.offset = *state.meta_at;
  state.meta_at.reset();
  state.pax_size.reset();
  result.end = state;
  return result;
}

// The bytes of data behind a header at `state.offset` of the given type and
// size field, after its extension blocks: a pax size= record before it gives
// the size of the entry it describes.
std::int64_t DataBehind(const ScanState& state, char typeflag, std::int64_t size) {
  if (IsPaxHeader(typeflag) || IsLongNameHeader(typeflag) || typeflag == ustar::kPaxGlobalHeader) {
    return size;
  }
  return DataSize(typeflag, state.pax_size.value_or(size));
}

// The state behind a header at `state.offset` that is not a pax header.
ScanState Behind(ScanState state, char typeflag, std::int64_t data, std::int64_t extension) {
  if (IsLongNameHeader(typeflag)) {
    // A GNU long name or link name for the entry that follows.
    if (!state.meta_at) state.meta_at = state.offset;
  } else if (typeflag != ustar::kPaxGlobalHeader) {
    state.pax_size.reset();
    state.meta_at.reset();
  }
  state.offset += kBlockSize + extension + RoundUpToBlock(data);
  return state;
}

}  // namespace

std::optional<std::int64_t> NumericField(std::string_view field) {
  if (field.empty()) return 0;
  auto first = static_cast<unsigned char>(field[0]);
  if (first & 0x80) {
    if (first & 0x40) return std::nullopt;  // negative in base-256
    std::uint64_t value = first & 0x3F;
    for (char c : field.substr(1)) {
      if (value > (static_cast<std::uint64_t>(kMaxEntrySize) >> 8)) return std::nullopt;
      value = (value << 8) | static_cast<unsigned char>(c);
    }
    if (value > static_cast<std::uint64_t>(kMaxEntrySize)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  std::size_t pos = 0;
  while (pos < field.size() && (field[pos] == ' ' || field[pos] == '\t')) ++pos;
  // Twelve octal digits hold at most 2^36: no overflow.
  return OctalPiece(field.substr(pos));
}

std::optional<std::int64_t> HeaderSizeField(const TarHeader& block) {
  return NumericField(Field(block, ustar::kSize));
}

bool HasValidChecksum(const TarHeader& block) {
  std::optional<std::int64_t> stored = NumericField(Field(block, ustar::kChecksum));
  if (!stored) return false;
  // One pass gives both readings: the signed sum is the unsigned one less 256
  // for every byte from 0x80 on. The checksum field counts as eight blanks.
  std::uint32_t sum = 0;
  std::uint32_t high = 0;
  for (char c : block) {
    const auto byte = static_cast<unsigned char>(c);
    sum += byte;
    high += byte >> 7;
  }
  for (char c : Field(block, ustar::kChecksum)) {
    const auto byte = static_cast<unsigned char>(c);
    sum -= byte;
    high -= byte >> 7;
  }
  sum += ustar::kChecksum.width * static_cast<std::uint32_t>(' ');
  const std::int64_t unsigned_sum = sum;
  const std::int64_t signed_sum = unsigned_sum - 256 * std::int64_t{high};
  return *stored == unsigned_sum || *stored == signed_sum;
}

std::int64_t DataSize(char typeflag, std::int64_t size) {
  return typeflag >= ustar::kHardLink && typeflag <= ustar::kFifo ? 0 : size;
}

std::optional<std::int64_t> PaxSizeRecord(std::string_view records) {
  PaxSizeParser parser;
  parser.Feed(records);
  return parser.size();
}

std::uint8_t PaxRecordFields(std::string_view records) {
  PaxSizeParser parser;
  parser.Feed(records);
  return parser.fields();
}

namespace {

// The headers of a scan, read through a window that grows while the headers
// lie close together: an archive of small entries then costs a read per many
// headers, while the one block at a remembered end, or headers far apart,
// cost one block's read each.
class HeaderReader {
 public:
  explicit HeaderReader(platform::FileHandle archive) : archive_(archive) {}

  // The block at `at` as ReadFileAt would give it: `*got` short only at the
  // end of the file.
  platform::Status Read(std::int64_t at, TarHeader* block, std::size_t* got) {
    if (!Holds(at)) {
      std::size_t read = 0;
      platform::Status status = platform::ReadFileAt(archive_, at, window_, want_, &read);
      if (!status.ok()) {
        filled_ = 0;
        return status;
      }
      start_ = at;
      filled_ = read;
      whole_ = read == want_;
    }
    const auto from = static_cast<std::size_t>(at - start_);
    *got = std::min(block->size(), filled_ - from);
    std::memcpy(block->data(), window_ + from, *got);
    return {};
  }

  // The scan moved on from the header at `from` to `to`.
  void Moved(std::int64_t from, std::int64_t to) {
    want_ = to - from <= static_cast<std::int64_t>(sizeof window_ / 8)
                ? std::min(want_ * 2, sizeof window_)
                : kBlockSize;
  }

 private:
  // Whether the window holds the block at `at`, or all the file has of it.
  bool Holds(std::int64_t at) const {
    if (filled_ == 0 || at < start_ || at >= start_ + static_cast<std::int64_t>(filled_)) {
      return false;
    }
    const auto from = static_cast<std::size_t>(at - start_);
    return from + kBlockSize <= filled_ || !whole_;
  }

  platform::FileHandle archive_;
  char window_[64 * 1024];
  std::int64_t start_ = 0;
  std::size_t filled_ = 0;
  bool whole_ = false;  // the window's read got all it asked for
  std::size_t want_ = kBlockSize;
};

}  // namespace

ScanResult ScanFrom(platform::FileHandle archive, ScanState state, std::int64_t length) {
  HeaderReader reader(archive);
  for (std::int64_t previous = -1;;) {
    const std::int64_t at = state.offset;
    if (previous >= 0) reader.Moved(previous, at);
    previous = at;
    TarHeader block{};
    std::size_t got = 0;
    platform::Status status = reader.Read(at, &block, &got);
    if (!status.ok()) return Stopped(ScanStop::kReadFailure, at, length, status);
    if (got < block.size()) {
      // Not even one block of something other than zeros: not an archive.
      if (at == 0 && !AllZero(block.data(), got)) {
        return Stopped(ScanStop::kShortFile, at, static_cast<std::int64_t>(got));
      }
      return EndAt(state);
    }
    if (AllZero(block.data(), block.size())) return EndAt(state);
    if (!HasValidChecksum(block)) return Stopped(ScanStop::kBadChecksum, at, length);
    std::optional<std::int64_t> size = HeaderSizeField(block);
    if (!size) return Stopped(ScanStop::kBadSize, at, length);
    const char typeflag = block[ustar::kTypeflag.offset];

    // Old GNU sparse entries keep the part of their map that the header has
    // no room for in extension blocks, up to the first that says no more follow.
    std::int64_t extension = 0;
    for (bool more = HasSparseExtension(block); more;) {
      const std::int64_t next = at + kBlockSize + extension;
      status = platform::ReadFileAt(archive, next, block.data(), block.size(), &got);
      if (!status.ok()) return Stopped(ScanStop::kReadFailure, next, length, status);
      if (got < block.size()) return Stopped(ScanStop::kTruncated, at, length);
      more = block[ustar::kGnuExtensionExtended.offset] != 0;
      extension += kBlockSize;
    }

    const std::int64_t data = DataBehind(state, typeflag, *size);
    if (data > length - (at + kBlockSize + extension)) {
      return Stopped(ScanStop::kTruncated, at, length);
    }
    if (!IsPaxHeader(typeflag) && typeflag != ustar::kPaxGlobalHeader) {
      state = Behind(state, typeflag, data, extension);
      continue;
    }
    // A pax header: an extended one's records may size the entry that
    // follows; a global one's set fields for every entry behind it.
    PaxSizeParser parser;
    status = ReadPaxRecords(archive, at + kBlockSize, *size, &parser);
    if (!status.ok()) return Stopped(ScanStop::kReadFailure, at + kBlockSize, length, status);
    if (typeflag == ustar::kPaxGlobalHeader) {
      state.global_fields |= parser.fields();
      state = Behind(state, typeflag, data, 0);
      continue;
    }
    if (parser.size()) state.pax_size = parser.size();
    if (!state.meta_at) state.meta_at = at;
    state.offset += kBlockSize + RoundUpToBlock(*size);
  }
}

ScanResult ScanArchive(platform::FileHandle archive) {
  std::int64_t length = 0;
  platform::Status status = platform::FileSize(archive, &length);
  if (!status.ok()) return Stopped(ScanStop::kLengthUnknown, 0, 0, status);
  return ScanFrom(archive, ScanState{}, length);
}

// ---------------------------------------------------------------------------
// The remembered end.
//
// A scan from offset 0 for every entry reads about n^2/2 headers over a run of
// n entries. Instead the state where the scan stood after our own last entry
// is kept, with the archive's stamp (volume, file number and its generation,
// length, modification and change time, change count) taken right after that entry's last
// write while the archive was still held; nobody who uses the platform layer
// could write it in between. The next append takes it only when the archive
// it has just opened (and holds again) has exactly that stamp, and then goes
// on scanning from the kept state: it reads the block there, which is our end
// marker if nothing changed, and passes over whatever headers another program
// wrote in its place. Any other stamp means a scan from 0.
//
// What a changed stamp catches: another file under the name (another number,
// or the same number with another generation or birth time), a file made
// longer or shorter, and any write at all. Every write and truncation sets
// the change time, which no program can set back; how finely decides who
// else guards the stamp:
//
// * Where the device's time stamps are fine-grained, the stamps alone. The
//   kernel (multigrain stamps: Linux 6.13 and later on ext4, XFS, btrfs and
//   tmpfs) gives a write that follows any look at the stamps a change time of
//   its own, so a write after our stamp always changes it. The POSIX backend
//   decides this per device, once per run, from the file system type and the
//   change times it sees around our own writes, never from a guess.
// * Everywhere else on POSIX, a change count as well: every change the
//   kernel reports for the watched archive (inotify), whatever its size and
//   time. Until a device is decided it is watched.
//
// What remains is a write through a shared mapping or from another machine
// (not reported) that keeps the length and falls into the clock tick of our
// last write where time stamps are coarse (Linux before 6.13, other file
// systems; Windows, which has no change count). Even then only a change in
// front of our end marker that leaves the marker zero goes unseen: the block
// there is read every time.
// ---------------------------------------------------------------------------

struct RememberedEnd {
  platform::FileStamp stamp;
  ScanState state;
};

std::optional<RememberedEnd> g_remembered;

ScanResult LocateArchiveEnd(platform::FileHandle archive) {
  platform::FileStamp stamp;
  if (!platform::QueryFileStamp(archive, &stamp).ok()) return ScanArchive(archive);
  ScanState start;
  if (g_remembered && g_remembered->stamp == stamp) start = g_remembered->state;
  return ScanFrom(archive, start, stamp.size);
}

void RememberArchiveEnd(platform::FileHandle archive, const ScanState& state) {
  platform::FileStamp stamp;
  bool known = platform::QueryFileStamp(archive, &stamp).ok();
  if (known) {
    g_remembered = RememberedEnd{stamp, state};
  } else {
    g_remembered.reset();
  }
}

void ForgetArchiveEnd() { g_remembered.reset(); }

}  // namespace zeltar

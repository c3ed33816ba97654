// The scan over an existing archive's headers that finds where it ends.
#include "tar/archive_end.h"

#include <algorithm>
#include <mutex>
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
  std::string key_;            // at most five bytes: enough to tell "size"
  std::string value_;
  std::optional<std::int64_t> size_;
};

// Reads up to `size` bytes at `offset`; false when a call fails.
bool ReadAt(platform::FileHandle file, std::int64_t offset, char* buffer, std::size_t size,
            std::size_t* got) {
  return platform::ReadFileAt(file, offset, buffer, size, got).ok();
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

// The size field of a block the scan takes as a header; empty when the scan
// must give up on it.
std::optional<std::int64_t> CheckedSize(const TarHeader& block) {
  if (!HasValidChecksum(block)) return std::nullopt;
  return HeaderSizeField(block);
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

std::optional<ScanState> PassHeader(const TarHeader& header, ScanState state) {
  if (header[0] == '\0') return state;
  std::optional<std::int64_t> size = CheckedSize(header);
  if (!size || header[156] == 'x') return std::nullopt;
  if (header[156] == 'L' || header[156] == 'K') {
    // A GNU long name or link name for the entry that follows.
    if (!state.meta_at) state.meta_at = state.offset;
  } else if (header[156] != 'g') {
    if (state.pax_size) size = state.pax_size;
    state.pax_size.reset();
    state.meta_at.reset();
  }
  state.offset += kBlockSize + RoundUpToBlock(*size);
  return state;
}

// The end state at `state.offset`: behind headers that still wait for their
// entry, the end is at the first of them.
ScanState EndAt(ScanState state) {
  if (state.meta_at) state.offset = *state.meta_at;
  state.meta_at.reset();
  state.pax_size.reset();
  return state;
}

std::optional<ScanState> ScanFrom(platform::FileHandle archive, ScanState state) {
  for (;;) {
    TarHeader block{};
    std::size_t got = 0;
    if (!ReadAt(archive, state.offset, block.data(), block.size(), &got)) return std::nullopt;
    if (got < block.size()) {
      // Not even one block of something other than zeros: not an archive.
      bool all_zero =
          std::all_of(block.begin(), block.begin() + got, [](char c) { return c == 0; });
      if (state.offset == 0 && !all_zero) return std::nullopt;
      return EndAt(state);
    }
    if (block[0] == '\0') return EndAt(state);
    if (block[156] != 'x') {
      std::optional<ScanState> next = PassHeader(block, state);
      if (!next) return std::nullopt;
      state = *next;
      continue;
    }
    // A pax extended header: its records may size the entry that follows.
    std::optional<std::int64_t> size = CheckedSize(block);
    if (!size) return std::nullopt;
    PaxSizeParser parser;
    if (!ReadPaxRecords(archive, state.offset + kBlockSize, *size, &parser)) return std::nullopt;
    if (parser.size()) state.pax_size = parser.size();
    if (!state.meta_at) state.meta_at = state.offset;
    state.offset += kBlockSize + RoundUpToBlock(*size);
  }
}

std::optional<std::int64_t> FindArchiveEnd(platform::FileHandle archive) {
  std::optional<ScanState> end = ScanFrom(archive, ScanState{});
  if (!end) return std::nullopt;
  return end->offset;
}

// ---------------------------------------------------------------------------
// The remembered end.
//
// A scan from offset 0 for every entry reads about n^2/2 headers over a run of
// n entries. Instead the state where the scan stood after our own last entry
// is kept, with the archive's stamp (volume, file number and its generation,
// length, modification and change time) taken right after that entry's last
// write while the archive was still held; nobody who uses the platform layer
// could write it in between. The next append takes it only when the archive
// it has just opened (and holds again) has exactly that stamp, and then goes
// on scanning from the kept state: it reads the block there, which is our end
// marker if nothing changed, and passes over whatever headers another program
// wrote in its place. Any other stamp means a scan from 0.
//
// What a changed stamp catches: another file under the name (another number,
// or the same number with another generation), a file made longer or shorter,
// and any write at all: the POSIX backend counts every change the kernel
// reports for the watched archive (inotify), whatever its size and time, and
// every write and truncation also sets the change time, which no program can
// set back. What remains is a write through a shared mapping or from another
// machine (not reported) that keeps the length and falls into the clock tick
// of our last write where time stamps are coarse (Linux before 6.13, whose
// multigrain stamps give any write after our stat a later time; Windows, which
// has no change count). Even then only a change in front of our end marker
// that leaves the marker zero goes unseen: the block there is read every time.
// ---------------------------------------------------------------------------

struct RememberedEnd {
  platform::FileStamp stamp;
  ScanState state;
};

std::mutex g_remembered_mutex;
std::optional<RememberedEnd> g_remembered;  // guarded by g_remembered_mutex

std::optional<ScanState> LocateArchiveEnd(platform::FileHandle archive) {
  ScanState start;
  platform::FileStamp stamp;
  if (platform::QueryFileStamp(archive, &stamp).ok()) {
    std::lock_guard<std::mutex> lock(g_remembered_mutex);
    if (g_remembered && g_remembered->stamp == stamp) start = g_remembered->state;
  }
  return ScanFrom(archive, start);
}

void RememberArchiveEnd(platform::FileHandle archive, const ScanState& state) {
  platform::FileStamp stamp;
  bool known = platform::QueryFileStamp(archive, &stamp).ok();
  std::lock_guard<std::mutex> lock(g_remembered_mutex);
  if (known) {
    g_remembered = RememberedEnd{stamp, state};
  } else {
    g_remembered.reset();
  }
}

void ForgetArchiveEnd() {
  std::lock_guard<std::mutex> lock(g_remembered_mutex);
  g_remembered.reset();
}

}  // namespace zeltar

// The scan over an existing archive's headers that finds where it ends.
#include "tar/archive_end.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "tar/block_sizes.h"
#include "tar/header_fields.h"
#include "tar/tar_block.h"

namespace zeltar {
namespace {

// Compared a block at a time: a scan that goes on from the remembered end
// meets an all-zero block at every entry.
bool AllZero(const char* bytes, std::size_t count) {
  static constexpr char kZeroBlock[kBlockSize] = {};
  for (; count >= sizeof kZeroBlock; bytes += sizeof kZeroBlock, count -= sizeof kZeroBlock) {
    if (std::memcmp(bytes, kZeroBlock, sizeof kZeroBlock) != 0) return false;
  }
  return std::memcmp(bytes, kZeroBlock, count) == 0;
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

// Moves `*state` behind a header at `state->offset` that is not a pax
// header. In place: a copy of the whole state for every header of a scan
// costs more than reading the header.
void MoveBehind(ScanState* state, char typeflag, std::int64_t data, std::int64_t extension) {
  if (IsLongNameHeader(typeflag)) {
    // A GNU long name or link name for the entry that follows.
    if (!state->meta_at) state->meta_at = state->offset;
  } else if (typeflag != ustar::kPaxGlobalHeader) {
    state->pax_size.reset();
    state->meta_at.reset();
  }
  state->offset += kBlockSize + extension + RoundUpToBlock(data);
}

// The headers of a scan, read through a window that grows while the headers
// lie close together: an archive of small entries then costs a read per many
// headers, while the one block at a remembered end, or headers far apart,
// cost one block's read each.
class HeaderReader {
 public:
  explicit HeaderReader(platform::FileHandle archive) : archive_(archive) {}

  // The block at `at` as ReadFileAt would give it, where the window holds it
  // (a copy, zero-filled behind, only of one the file cuts short): `*got`
  // short only at the end of the file. Valid until the next read.
  platform::Status Read(std::int64_t at, const TarHeader** block, std::size_t* got) {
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
    constexpr auto kBlock = static_cast<std::size_t>(kBlockSize);
    const auto from = static_cast<std::size_t>(at - start_);
    *got = std::min(kBlock, filled_ - from);
    if (*got == kBlock && from % kBlock == 0) {
      *block = &window_[from / kBlock];
      return {};
    }
    cut_ = TarHeader{};
    std::memcpy(cut_.data(), reinterpret_cast<const char*>(window_) + from, *got);
    *block = &cut_;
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
  // 128 KiB, on a cache line's boundary: the system copies into it faster
  // than at an odd address.
  alignas(64) TarHeader window_[256];
  TarHeader cut_;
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
    const TarHeader* read = nullptr;
    std::size_t got = 0;
    platform::Status status = reader.Read(at, &read, &got);
    if (!status.ok()) return Stopped(ScanStop::kReadFailure, at, length, status);
    const TarHeader& block = *read;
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
      TarHeader map;
      status = platform::ReadFileAt(archive, next, map.data(), map.size(), &got);
      if (!status.ok()) return Stopped(ScanStop::kReadFailure, next, length, status);
      if (got < map.size()) return Stopped(ScanStop::kTruncated, at, length);
      more = map[ustar::kGnuExtensionExtended.offset] != 0;
      extension += kBlockSize;
    }

    // The data's blocks count whole: a file that ends inside the last one,
    // padding and all, is truncated whatever kind of header stands before it.
    const std::int64_t data = DataBehind(state, typeflag, *size);
    if (RoundUpToBlock(data) > length - (at + kBlockSize + extension)) {
      return Stopped(ScanStop::kTruncated, at, length);
    }
    if (!IsPaxHeader(typeflag) && typeflag != ustar::kPaxGlobalHeader) {
      MoveBehind(&state, typeflag, data, extension);
      continue;
    }
    // A pax header: an extended one's records may size the entry that
    // follows; a global one's set fields for every entry behind it.
    PaxSizeParser parser;
    status = ReadPaxRecords(archive, at + kBlockSize, *size, &parser);
    if (!status.ok()) return Stopped(ScanStop::kReadFailure, at + kBlockSize, length, status);
    if (typeflag == ustar::kPaxGlobalHeader) {
      state.global_fields |= parser.fields();
      MoveBehind(&state, typeflag, data, 0);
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

}  // namespace zeltar

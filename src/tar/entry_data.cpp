// Writing an entry's bytes into the archive: its data copied from the source
// in pieces, its padding and the end marker, in as few writes as the sizes allow.
#include "tar/entry_data.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "tar/block_sizes.h"
#include "tar/tar_block.h"

namespace zeltar {
namespace {

using platform::FileHandle;

constexpr std::size_t kLargestChunk = 32767;  // CopyChunkSize never gives more

// The archive gets whole pages from a buffer of up to this many bytes.
constexpr std::size_t kPageSize = 4096;
constexpr std::size_t kLargestGather = 256 * 1024;

// How the bytes move: the source is read in pieces of at most `chunk` bytes,
// gathered in a buffer of `gather` bytes that goes to the archive in one write.
// They change how the bytes move, never which bytes land where. The memory
// figure behind them is read once per process: reading it costs more than
// copying a small entry.
struct CopySizes {
  std::int64_t chunk;
  std::size_t gather;
};

const CopySizes& Sizes() {
  static const CopySizes sizes = [] {
    const std::int64_t memory = platform::AvailablePhysicalMemory();
    const std::int64_t chunk = CopyChunkSize(memory);
    // Whole pages, never more than half the available memory, never less than a piece.
    std::size_t gather = std::min<std::size_t>(
        kLargestGather, static_cast<std::size_t>(memory / 2) / kPageSize * kPageSize);
    gather = std::max(gather, static_cast<std::size_t>(chunk));
    return CopySizes{chunk, gather};
  }();
  return sizes;
}

// The padding to the next block (at most 511 bytes) and the two-block end marker.
constexpr std::size_t kMaxTail = kBlockSize - 1 + 2 * kBlockSize;
constexpr std::array<char, kMaxTail> kZeros{};

// The bytes from the end of `size` bytes of data to the end of the end marker.
std::size_t TailSize(std::int64_t size) {
  return static_cast<std::size_t>(RoundUpToBlock(size) - size + 2 * kBlockSize);
}

struct AlignedDelete {
  void operator()(char* bytes) const { ::operator delete[](bytes, std::align_val_t{kPageSize}); }
};

// One copy buffer for the whole run, taken for the first large source: a
// fresh one for every entry would have the kernel clear its pages every time.
std::unique_ptr<char[], AlignedDelete> g_copy_buffer;

// Reads pieces of at most the chunk size until `count` bytes are in `buffer`
// or the source has ended, which `*ended` then tells. False when a read fails.
bool ReadPieces(FileHandle source, char* buffer, std::size_t count, std::size_t* got, bool* ended,
                EntryOutcome* outcome) {
  *got = 0;
  while (*got < count && !*ended) {
    const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(ChunkSize(), count - *got));
    std::size_t read = 0;
    if (!Succeeded(platform::ReadFile(source, buffer + *got, piece, &read),
                   EntryFailure::kSourceRead, outcome)) {
      return false;
    }
    *got += read;
    *ended = read < piece;  // fewer bytes only at the end of the source
  }
  return true;
}

// A source larger than one piece, followed by its padding and the end marker.
// The pieces are gathered in a page-aligned buffer that goes to the archive
// whole: the first fill starts at the data's place within its page, so that
// every later write covers whole pages of the archive, and the tail rides
// along with the last fill when there is room. Exactly `size` bytes are
// copied; a source that ends early (it shrank) is padded with zeros, so the
// data always matches the header. False when a write fails, or a read, or the
// buffer cannot be had: an entry whose data could not be read is not written.
bool CopyThroughBuffer(FileHandle source, FileHandle archive, std::int64_t offset,
                       std::int64_t size, EntryOutcome* outcome) {
  const std::size_t capacity = Sizes().gather;
  if (!g_copy_buffer) {
    g_copy_buffer.reset(new (std::align_val_t{kPageSize}, std::nothrow) char[capacity]);
  }
  if (!g_copy_buffer) {
    NoteFailure(outcome, EntryFailure::kNoCopyBuffer);
    return false;
  }
  char* const buffer = g_copy_buffer.get();
  const std::size_t tail = TailSize(size);
  std::size_t start = capacity >= 2 * kPageSize ? static_cast<std::size_t>(offset) % kPageSize : 0;
  bool ended = false;
  for (std::int64_t remaining = size; remaining > 0; start = 0) {
    const auto count =
        static_cast<std::size_t>(std::min<std::int64_t>(remaining, capacity - start));
    std::size_t got = 0;
    if (!ReadPieces(source, buffer + start, count, &got, &ended, outcome)) return false;
    std::memset(buffer + start + got, 0, count - got);
    remaining -= static_cast<std::int64_t>(count);
    std::size_t end = start + count;
    const bool with_tail = remaining == 0 && capacity - end >= tail;
    if (with_tail) {
      std::memset(buffer + end, 0, tail);
      end += tail;
    }
    if (!WriteAllAt(archive, offset, buffer + start, end - start, outcome)) return false;
    if (with_tail) return true;
    offset += static_cast<std::int64_t>(count);
  }
  return WriteAllAt(archive, offset, kZeros.data(), tail, outcome);
}

// The copy pipe of the run, opened for the first large source; a copy that
// failed half-way leaves bytes in it, and the next large source gets a new one.
platform::CopyPipe g_copy_pipe;
bool g_copy_pipe_tried = false;

void DropCopyPipe() {
  platform::CloseCopyPipe(&g_copy_pipe);
  g_copy_pipe_tried = false;
}

enum class PipeCopy { kDone, kFailed, kUnavailable };

// The copy of CopyThroughBuffer through the system's copy pipe instead of the
// program's buffer: the same pieces, gathered the same way, the same writes
// at the same offsets, so the archive gets the same bytes. kUnavailable,
// before anything was read, where the system has no such pipe or cannot
// splice this source.
//
// A pipe holds the source's cached pages themselves, not copies: a change
// that another program makes to the source before they reach the archive
// would show in them, where a read would have taken the bytes as they were.
// So the source's times are looked at before each fill and after its write;
// when they differ, that fill and the rest go again through the buffer,
// which reads the source as it is now.
PipeCopy CopyThroughPipe(FileHandle source, FileHandle archive, std::int64_t offset,
                         std::int64_t size, EntryOutcome* outcome) {
  if (!g_copy_pipe_tried) {
    g_copy_pipe_tried = true;
    // A pipe the system cannot give stays invalid: the buffer copies instead.
    static_cast<void>(platform::OpenCopyPipe(Sizes().gather, static_cast<std::size_t>(ChunkSize()),
                                             &g_copy_pipe));
  }
  if (!g_copy_pipe.valid()) return PipeCopy::kUnavailable;
  const platform::CopyPipe pipe = g_copy_pipe;
  const std::size_t capacity = pipe.capacity;
  const std::size_t tail = TailSize(size);
  std::size_t start = capacity >= 2 * kPageSize ? static_cast<std::size_t>(offset) % kPageSize : 0;
  bool ended = false;
  bool first = true;
  auto fail = [&](platform::Status status, EntryFailure failure) {
    NoteFailure(outcome, failure, status.ok() ? platform::Status{platform::Error::kIo, 0} : status);
    DropCopyPipe();
    return PipeCopy::kFailed;
  };
  // The look after one fill's write is the look before the next one's reads.
  platform::FileStamp before;
  if (!platform::QueryFileTimes(source, &before).ok()) return PipeCopy::kUnavailable;
  for (std::int64_t remaining = size; remaining > 0; start = 0) {
    const auto count =
        static_cast<std::size_t>(std::min<std::int64_t>(remaining, capacity - start));
    const bool reads = !ended;
    std::size_t got = 0;
    while (got < count && !ended) {
      const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(ChunkSize(), count - got));
      std::size_t read = 0;
      const platform::Status status = platform::ReadFileToPipe(source, pipe, piece, &read);
      if (!status.ok()) {
        if (first && status.error == platform::Error::kNotDiskFile) return PipeCopy::kUnavailable;
        return fail(status, EntryFailure::kSourceRead);
      }
      first = false;
      got += read;
      ended = read < piece;  // fewer bytes only at the end of the source
    }
    const bool with_tail =
        remaining == static_cast<std::int64_t>(count) && capacity - (start + count) >= tail;
    const std::size_t zeros = count - got + (with_tail ? tail : 0);
    if (zeros > 0) {
      if (platform::Status status = platform::ZerosToPipe(pipe, zeros); !status.ok()) {
        return fail(status, EntryFailure::kWrite);
      }
    }
    const std::size_t total = count + (with_tail ? tail : 0);
    std::size_t written = 0;
    const platform::Status status =
        platform::WritePipeToFileAt(pipe, archive, offset, total, &written);
    if (!status.ok() || written != total) return fail(status, EntryFailure::kWrite);
    platform::FileStamp after;
    if (reads && (!platform::QueryFileTimes(source, &after).ok() || !(after == before))) {
      // Changed meanwhile: this fill again, read as the source is now.
      const std::int64_t source_offset = size - remaining;
      if (!Succeeded(platform::SeekFile(source, source_offset), EntryFailure::kSourceRead,
                     outcome)) {
        return PipeCopy::kFailed;
      }
      return CopyThroughBuffer(source, archive, offset, remaining, outcome) ? PipeCopy::kDone
                                                                            : PipeCopy::kFailed;
    }
    if (reads) before = after;
    remaining -= static_cast<std::int64_t>(count);
    if (with_tail) return PipeCopy::kDone;
    offset += static_cast<std::int64_t>(count);
  }
  return WriteAllAt(archive, offset, kZeros.data(), tail, outcome) ? PipeCopy::kDone
                                                                   : PipeCopy::kFailed;
}

// A source larger than one piece: through the copy pipe where the system has
// one, through the program's buffer elsewhere.
bool WriteLargeDataAndTail(FileHandle source, FileHandle archive, std::int64_t offset,
                           std::int64_t size, EntryOutcome* outcome) {
  switch (CopyThroughPipe(source, archive, offset, size, outcome)) {
    case PipeCopy::kDone:
      return true;
    case PipeCopy::kFailed:
      return false;
    case PipeCopy::kUnavailable:
      break;
  }
  return CopyThroughBuffer(source, archive, offset, size, outcome);
}

// A source that fits in one piece: one read into the buffer, which then
// carries the data, its padding and the end marker to the archive in one
// write. At most `size` bytes of the source, zeros where it ended early, and
// no entry when the read fails.
bool WriteSmallDataAndTail(FileHandle source, FileHandle archive, std::int64_t offset,
                           std::int64_t size, EntryOutcome* outcome) {
  std::array<char, kLargestChunk + kMaxTail> buffer;
  const auto count = static_cast<std::size_t>(size);
  std::size_t got = 0;
  if (!Succeeded(platform::ReadFile(source, buffer.data(), count, &got), EntryFailure::kSourceRead,
                 outcome)) {
    return false;
  }
  const std::size_t total = count + TailSize(size);
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(got),
            buffer.begin() + static_cast<std::ptrdiff_t>(total), '\0');
  return WriteAllAt(archive, offset, buffer.data(), total, outcome);
}

}  // namespace

// Notes the first failure of an entry; a later one (a take-back that fails
// too) leaves it.
void NoteFailure(EntryOutcome* outcome, EntryFailure failure, platform::Status status) {
  if (outcome->failure != EntryFailure::kNone) return;
  outcome->failure = failure;
  outcome->status = status;
}

bool Succeeded(platform::Status status, EntryFailure failure, EntryOutcome* outcome) {
  if (!status.ok()) NoteFailure(outcome, failure, status);
  return status.ok();
}

bool WriteAllAt(FileHandle file, std::int64_t offset, const char* data, std::size_t size,
                EntryOutcome* outcome) {
  std::size_t written = 0;
  return Succeeded(platform::WriteFileAt(file, offset, data, size, &written), EntryFailure::kWrite,
                   outcome) &&
         written == size;
}

bool WriteZerosAt(FileHandle file, std::int64_t offset, std::size_t count, EntryOutcome* outcome) {
  return WriteAllAt(file, offset, kZeros.data(), count, outcome);
}

std::int64_t ChunkSize() { return Sizes().chunk; }

bool WriteDataAndTail(FileHandle source, FileHandle archive, std::int64_t offset, std::int64_t size,
                      EntryOutcome* outcome) {
  if (size == 0) return WriteZerosAt(archive, offset, TailSize(size), outcome);
  if (size <= ChunkSize()) return WriteSmallDataAndTail(source, archive, offset, size, outcome);
  return WriteLargeDataAndTail(source, archive, offset, size, outcome);
}

}  // namespace zeltar

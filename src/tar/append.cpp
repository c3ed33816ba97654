// Appends one entry to a ustar archive: scan for the end, data, end marker, header last.
#include "tar/append.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "tar/archive_end.h"
#include "tar/remembered_end.h"
#include "tar/block_sizes.h"
#include "tar/header.h"
#include "tar/list_line.h"
#include "tar/timestamp.h"
#include "text/conversion.h"

namespace zeltar {
namespace {

using platform::FileHandle;

// Another run appending to the same archive holds it for a moment only; wait
// for it instead of losing the entry. No other failure is retried. The pauses
// stay short and vary a little: a run that appends many entries frees the
// archive only for microseconds between two of them, and a waiter that slept
// long, or in step with it, would keep missing those moments.
ShareRetryPolicy share_retry;

// A pause of between one and one and a half times `base`.
std::chrono::steady_clock::duration Jittered(std::chrono::milliseconds base) {
  static std::minstd_rand random(static_cast<std::minstd_rand::result_type>(
      std::chrono::steady_clock::now().time_since_epoch().count()));
  std::chrono::steady_clock::duration pause = base;
  return pause + pause * static_cast<int>(random() % 512) / 1024;
}

// Notes the first failure of an entry; a later one (a take-back that fails
// too) leaves it.
void NoteFailure(EntryOutcome* outcome, EntryFailure failure, platform::Status status = {}) {
  if (outcome->failure != EntryFailure::kNone) return;
  outcome->failure = failure;
  outcome->status = status;
}

// The check after a file operation: whether it succeeded; a failure is noted
// for the entry as `failure`.
bool Succeeded(platform::Status status, EntryFailure failure, EntryOutcome* outcome) {
  if (!status.ok()) NoteFailure(outcome, failure, status);
  return status.ok();
}

platform::Status OpenArchive(std::string_view archive_name, const ShareWaitNotice& on_wait,
                             platform::Disposition disposition, FileHandle* archive) {
  const std::u16string name = BytesToWide(archive_name);
  const auto began = std::chrono::steady_clock::now();
  const auto deadline = began + share_retry.limit;
  std::chrono::milliseconds pause = share_retry.first_pause;
  ShareWait wait;
  wait.archive_name = archive_name;
  wait.limit_ms = share_retry.limit.count();
  for (int attempt = 1;; ++attempt) {
    platform::Status status =
        platform::OpenDiskFile(name, platform::Access::kReadWrite, platform::Share::kRead,
                               disposition, archive);
    const auto now = std::chrono::steady_clock::now();
    wait.attempts = attempt;
    wait.waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - began).count();
    // Only another process's handle can go away while this run waits.
    const bool held = status.error == platform::Error::kSharingViolation && !status.by_this_process;
    if (!held || now >= deadline) {
      if (attempt > 1 && on_wait) {
        wait.over = true;
        wait.status = status;
        on_wait(wait);
      }
      return status;
    }
    if (attempt == 1 && on_wait) {
      wait.status = status;
      on_wait(wait);
    }
    if (share_retry.before_pause) share_retry.before_pause(attempt);
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(Jittered(pause), deadline - now));
    pause = std::min(pause * 2, share_retry.longest_pause);
  }
}

bool WriteAllAt(FileHandle file, std::int64_t offset, const char* data, std::size_t size,
                EntryOutcome* outcome) {
  std::size_t written = 0;
  return Succeeded(platform::WriteFileAt(file, offset, data, size, &written), EntryFailure::kWrite,
                   outcome) &&
         written == size;
}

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

std::int64_t ChunkSize() { return Sizes().chunk; }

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
    platform::OpenCopyPipe(Sizes().gather, static_cast<std::size_t>(ChunkSize()), &g_copy_pipe);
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
    const bool with_tail = remaining == static_cast<std::int64_t>(count) &&
                           capacity - (start + count) >= tail;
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

// With kEntry, makes what was written so far durable before what comes next
// depends on it; a failure is noted and the entry goes on, as without it.
void Order(FileHandle archive, SyncMode sync, EntryOutcome* outcome) {
  if (sync != SyncMode::kEntry) return;
  if (platform::Status status = platform::FlushFile(archive); !status.ok()) {
    if (!outcome->flush_failed) outcome->flush_failed = status;
  }
}

// Writes the entry at the archive's end. The header goes last, in one write:
// until then the block at its place stays zero and the archive still ends there.
void WriteEntry(FileHandle archive, FileHandle source, const ListEntry& list_entry, SyncMode sync,
                EntryOutcome* outcome) {
  const ScanResult scan = LocateArchiveEnd(archive);
  if (!scan.found()) {
    NoteFailure(outcome, EntryFailure::kScan);
    outcome->scan = scan;
    return;
  }
  const std::int64_t header_offset = scan.end.offset;

  // A source whose length cannot be learnt gives no entry: an empty one would
  // stand for data that was never read.
  std::int64_t size = 0;
  if (!list_entry.is_directory && source.valid()) {
    if (!Succeeded(platform::FileSize(source, &size), EntryFailure::kSourceLength, outcome) ||
        size < 0) {
      return;
    }
  }
  const std::int64_t stamp = CurrentEntryTime();
  TarHeader header = BuildTarHeader(list_entry.entry_name, list_entry.is_directory, size, stamp);
  // A name the ustar fields cannot hold goes whole into a pax extended header
  // in front, as the bytes the ustar fields would hold; so does every field
  // that a global header before the entry sets, each to this entry's value,
  // so that readers show the entry exactly as written.
  PaxEntry pax;
  pax.name = list_entry.entry_name;
  pax.name_is_text =
      PaxNameIsText(list_entry.entry_name, platform::CodePageNumber(ConversionCodePage()));
  pax.is_directory = list_entry.is_directory;
  pax.size = size;
  pax.stamp = stamp;
  pax.fields = scan.end.global_fields;
  std::string headers = BuildPaxHeader(pax);
  if (!headers.empty()) headers.append(header.data(), header.size());
  outcome->global_fields = scan.end.global_fields;
  const auto headers_size =
      static_cast<std::int64_t>(headers.empty() ? kBlockSize : headers.size());
  outcome->placed = true;
  outcome->offset = header_offset;
  outcome->size = size;

  const std::int64_t data_offset = header_offset + headers_size;
  // The space for a large entry's data, padding and end marker is reserved
  // first: the file system then allocates it at once instead of page by page.
  const std::int64_t reserved =
      size > ChunkSize() ? RoundUpToBlock(size) + 2 * static_cast<std::int64_t>(kBlockSize) : 0;
  if (reserved > 0) platform::ReserveSpace(archive, data_offset, reserved);
  auto write_all = [&]() {
    // Headers that no entry followed (a writer stopped after them) lie where
    // this entry goes: a zero block there first ends the archive at its
    // place, so that a stop before the header comes leaves no torn entry.
    if (scan.at != header_offset) {
      if (!WriteAllAt(archive, header_offset, kZeros.data(), kBlockSize, outcome)) return false;
      Order(archive, sync, outcome);  // ended there on the disk before anything lands behind
    }
    if (size == 0) {
      if (!WriteAllAt(archive, data_offset, kZeros.data(), TailSize(size), outcome)) return false;
    } else if (size <= ChunkSize()) {
      if (!WriteSmallDataAndTail(source, archive, data_offset, size, outcome)) return false;
    } else if (!WriteLargeDataAndTail(source, archive, data_offset, size, outcome)) {
      return false;
    }
    if (headers.empty()) {
      Order(archive, sync, outcome);
      return WriteAllAt(archive, header_offset, header.data(), header.size(), outcome);
    }
    // The extended header's records and the ustar header go in behind the
    // still zero block at the entry's place, and the first block comes last,
    // alone: a kill can cut a write short where it crosses a page, so only a
    // write of one aligned block shows the entry whole or not at all.
    const auto first = static_cast<std::size_t>(kBlockSize);
    if (!WriteAllAt(archive, header_offset + kBlockSize, headers.data() + first,
                    headers.size() - first, outcome)) {
      return false;
    }
    Order(archive, sync, outcome);
    return WriteAllAt(archive, header_offset, headers.data(), first, outcome);
  };
  if (write_all()) {
    // The next append goes on from behind this entry, where a scan passing
    // over the headers just built would stand (our own extended header's
    // records size nothing): their fields need no reading back.
    // Global headers before it go on applying behind it.
    ScanState after;
    after.global_fields = scan.end.global_fields;
    after.offset =
        header_offset + headers_size + RoundUpToBlock(list_entry.is_directory ? 0 : size);
    RememberArchiveEnd(archive, after);
  } else {
    ForgetArchiveEnd();
    // Take the entry back: a zero block where the header goes ends the archive
    // where it ended before. Space reserved behind the file's end that no
    // write reached is given back (a run killed before this keeps it: blocks
    // past the end, which no reader sees).
    WriteAllAt(archive, header_offset, kZeros.data(), kBlockSize, outcome);
    if (reserved > 0) platform::ReleaseReservedSpace(archive, data_offset, reserved);
  }
}

}  // namespace

ShareRetryPolicy SetShareRetryPolicy(ShareRetryPolicy policy) {
  std::swap(policy, share_retry);
  return policy;
}

namespace {

// The append itself; the caller closes the handles it leaves open, also when
// memory runs out on the way.
void AppendWithHandles(std::string_view archive_name, std::string_view line,
                       const ShareWaitNotice& on_wait, SyncMode sync, FileHandle& archive,
                       FileHandle& source, EntryOutcome* outcome) {
  ListEntry list_entry = ParseListEntry(line);
  outcome->local_path = list_entry.local_path;
  outcome->entry_name = list_entry.entry_name;
  if (line.find('\0') != std::string_view::npos) {
    // Readers and the file system both cut a name at its first NUL (a UTF-16
    // list without a mark): the line can name neither the file nor the entry.
    NoteFailure(outcome, EntryFailure::kNulInLine);
    return;
  }
  if (list_entry.entry_name.find_first_not_of('/') == std::string::npos) {
    // Readers reject or rename a header with an empty name, or one of
    // slashes only, and it names nothing: no entry, and no file is touched.
    NoteFailure(outcome, EntryFailure::kEmptyName);
    return;
  }

  const platform::Status archive_status =
      OpenArchive(archive_name, on_wait, platform::Disposition::kOpenAlways, &archive);
  const bool archive_open = archive_status.ok();
  if (!archive_open) NoteFailure(outcome, EntryFailure::kArchiveNotOpened, archive_status);

  // A file entry's source is opened even when the archive is not: a missing
  // source is created empty either way. A directory's source is never touched.
  if (!list_entry.is_directory) {
    const std::u16string local_path = BytesToWide(list_entry.local_path);
    platform::Status source_status =
        platform::OpenFile(local_path, platform::Access::kRead, platform::Share::kRead,
                           platform::Disposition::kOpenAlways, &source, &outcome->source_created);
    // Another process writing the source (a log its writer keeps open) only
    // refuses a reader that keeps writers out: read it with writers allowed,
    // exactly the size the header gets. A handle of this run (the archive
    // itself) is not let in: the copy would read what it writes.
    if (source_status.error == platform::Error::kSharingViolation &&
        !source_status.by_this_process) {
      source_status =
          platform::OpenFile(local_path, platform::Access::kRead, platform::Share::kReadWrite,
                             platform::Disposition::kOpenExisting, &source);
      outcome->source_being_written = source_status.ok();
    }
    if (!source_status.ok()) {
      outcome->source_not_opened = source_status;
      source = FileHandle{};
    }
  }

  if (archive_open) WriteEntry(archive, source, list_entry, sync, outcome);
}

}  // namespace

SyncMode SyncModeFromEnvironment() {
  const std::u16string value = platform::GetEnvironmentValue(u"ZELTAR_SYNC");
  if (value == u"entry") return SyncMode::kEntry;
  if (value == u"none") return SyncMode::kNone;
  return SyncMode::kRun;
}

EntryOutcome AppendTarEntry(std::string_view archive_name, std::string_view line,
                            const ShareWaitNotice& on_wait, SyncMode sync) {
  EntryOutcome outcome;
  FileHandle archive, source;
  try {
    AppendWithHandles(archive_name, line, on_wait, sync, archive, source, &outcome);
  } catch (const std::bad_alloc&) {
    // An entry that cannot get its memory is given up and the run goes on.
    // The header is written last, so the archive still ends where it did.
    ForgetArchiveEnd();
    NoteFailure(&outcome, EntryFailure::kOutOfMemory);
  }
  platform::CloseFile(source);
  platform::CloseFile(archive);
  return outcome;
}

// The archive was closed after each entry, so that other processes could open
// it in between; it is opened once more for the flush rather than held open
// from the last entry on. fdatasync and FlushFileBuffers write back every
// change made to the file through any handle, so the new one serves.
platform::Status FlushArchive(std::string_view archive_name, const ShareWaitNotice& on_wait) {
  FileHandle archive;
  try {
    platform::Status status =
        OpenArchive(archive_name, on_wait, platform::Disposition::kOpenExisting, &archive);
    if (status.ok()) status = platform::FlushFile(archive);
    platform::CloseFile(archive);
    return status;
  } catch (const std::bad_alloc&) {
    platform::CloseFile(archive);
    return {platform::Error::kIo, 0};
  }
}

}  // namespace zeltar

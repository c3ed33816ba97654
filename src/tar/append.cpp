// Appends one entry to a ustar archive: scan for the end, data, end marker, header last.
#include "tar/append.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "tar/archive_end.h"
#include "tar/header.h"
#include "tar/scan_failure.h"
#include "tar/timestamp.h"
#include "text/conversion.h"
#include "text/trace.h"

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

platform::Status OpenArchive(std::u16string_view name, FileHandle* archive) {
  auto deadline = std::chrono::steady_clock::now() + share_retry.limit;
  std::chrono::milliseconds pause = share_retry.first_pause;
  for (int attempt = 1;; ++attempt) {
    platform::Status status =
        platform::OpenFile(name, platform::Access::kReadWrite, platform::Share::kRead,
                           platform::Disposition::kOpenAlways, archive);
    if (status.error != platform::Error::kSharingViolation) return status;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return status;
    auto wait = std::min<std::chrono::steady_clock::duration>(Jittered(pause), deadline - now);
    if (TraceEnabled()) {
      TraceShareRetry(status, attempt,
                      std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    }
    if (share_retry.before_pause) share_retry.before_pause(attempt);
    std::this_thread::sleep_for(wait);
    pause = std::min(pause * 2, share_retry.longest_pause);
  }
}

bool WriteAllAt(FileHandle file, std::int64_t offset, const char* data, std::size_t size) {
  std::size_t written = 0;
  return TraceOk(platform::WriteFileAt(file, offset, data, size, &written), "write failure") &&
         written == size;
}

constexpr std::size_t kLargestChunk = 32767;  // CopyChunkSize never gives more

// The chunk size changes how the bytes move, never which bytes land where. The
// memory figure behind it is read once per process: reading it costs more than
// copying a small entry.
std::int64_t ChunkSize() {
  static const std::int64_t chunk = CopyChunkSize(platform::AvailablePhysicalMemory());
  return chunk;
}

// Copies exactly `size` bytes from the source to the archive at `offset`, chunk
// by chunk, the kernel moving the bytes where it can. A source that ends early
// (it shrank) is padded with zeros, so the data always matches the header.
// False when a write fails, or a read: an entry whose data could not be read is
// not written at all rather than kept with zeros.
bool CopyData(FileHandle source, FileHandle archive, std::int64_t offset, std::int64_t size) {
  static constexpr std::array<char, kLargestChunk> kZeroChunk{};
  const std::int64_t chunk = std::min(ChunkSize(), size);
  bool source_ended = false;
  for (std::int64_t remaining = size; remaining > 0;) {
    auto count = static_cast<std::size_t>(std::min(chunk, remaining));
    std::size_t copied = 0;
    if (!source_ended) {
      bool source_failed = false;
      platform::Status status =
          platform::CopyFileRange(source, archive, offset, count, &copied, &source_failed);
      if (!TraceOk(status, source_failed ? "read failure of the source" : "write failure")) {
        return false;
      }
      source_ended = copied < count;  // fewer bytes only at the end of the source
    }
    if (copied < count && !WriteAllAt(archive, offset + static_cast<std::int64_t>(copied),
                                      kZeroChunk.data(), count - copied)) {
      return false;
    }
    offset += static_cast<std::int64_t>(count);
    remaining -= static_cast<std::int64_t>(count);
  }
  return true;
}

// The padding to the next block (at most 511 bytes) and the two-block end marker.
constexpr std::size_t kMaxTail = kBlockSize - 1 + 2 * kBlockSize;

// The bytes from the end of `size` bytes of data to the end of the end marker.
std::size_t TailSize(std::int64_t size) {
  return static_cast<std::size_t>(RoundUpToBlock(size) - size + 2 * kBlockSize);
}

// A source that fits in one chunk: one read into the chunk buffer, which then
// carries the data, its padding and the end marker to the archive in one
// write. The same bytes as CopyData followed by the tail's write: at most
// `size` bytes of the source, zeros where it ended early, and no entry when
// the read fails.
bool WriteSmallDataAndTail(FileHandle source, FileHandle archive, std::int64_t offset,
                           std::int64_t size) {
  std::array<char, kLargestChunk + kMaxTail> buffer;
  const auto count = static_cast<std::size_t>(size);
  std::size_t got = 0;
  if (!TraceOk(platform::ReadFile(source, buffer.data(), count, &got),
               "read failure of the source")) {
    return false;
  }
  const std::size_t total = count + TailSize(size);
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(got),
            buffer.begin() + static_cast<std::ptrdiff_t>(total), '\0');
  return WriteAllAt(archive, offset, buffer.data(), total);
}

// Writes the entry at the archive's end. The header goes last, in one write:
// until then the block at its place stays zero and the archive still ends there.
void WriteEntry(FileHandle archive, FileHandle source, const EntrySpec& spec) {
  const ScanResult scan = LocateArchiveEnd(archive);
  if (!scan.found()) {
    if (TraceEnabled()) TraceEntryFailure(DescribeScanFailure(scan));
    return;
  }
  const std::int64_t header_offset = scan.end.offset;

  // A source whose length cannot be learnt gives no entry: an empty one would
  // stand for data that was never read.
  std::int64_t size = 0;
  if (!spec.is_directory && source.valid()) {
    if (!TraceOk(platform::FileSize(source, &size), "length of the source unknown") || size < 0) {
      return;
    }
  }
  TarHeader header = BuildTarHeader(spec.entry_name, spec.is_directory, size,
                                    LocalStampToUnix(CurrentLocalStamp()));
  if (TraceEnabled()) TraceEntryPlace(header_offset, size);

  static constexpr std::array<char, kMaxTail> kZeros{};
  bool touched = false;  // whether a write may have reached the archive
  auto write_all = [&]() {
    const std::int64_t data_offset = header_offset + kBlockSize;
    touched = true;
    if (size > 0 && size <= ChunkSize()) {
      if (!WriteSmallDataAndTail(source, archive, data_offset, size)) return false;
    } else {
      // Larger sources go chunk by chunk, the kernel moving the bytes.
      if (size > 0 && !CopyData(source, archive, data_offset, size)) return false;
      if (!WriteAllAt(archive, data_offset + size, kZeros.data(), TailSize(size))) return false;
    }
    return WriteAllAt(archive, header_offset, header.data(), header.size());
  };
  if (write_all()) {
    // The next append goes on from behind this entry, as a scan would.
    if (std::optional<ScanState> after = PassHeader(header, scan.end)) {
      RememberArchiveEnd(archive, *after);
    } else {
      ForgetArchiveEnd();
    }
  } else {
    ForgetArchiveEnd();
    // Take the entry back: a zero block where the header goes ends the archive
    // where it ended before.
    if (touched) WriteAllAt(archive, header_offset, kZeros.data(), kBlockSize);
  }
}

}  // namespace

ShareRetryPolicy SetShareRetryPolicy(ShareRetryPolicy policy) {
  std::swap(policy, share_retry);
  return policy;
}

void AppendTarEntry(std::string_view archive_name, std::string_view line) {
  EntrySpec spec = ParseEntrySpec(line);
  if (TraceEnabled()) TraceEntryBegin(archive_name, spec.local_path, spec.entry_name);
  if (spec.entry_name.empty()) {
    // Readers reject or rename a header with an empty name, and it names
    // nothing: no entry, and no file is touched.
    if (TraceEnabled()) {
      TraceEntryFailure("empty entry name");
      TraceEntryEnd();
    }
    return;
  }

  FileHandle archive;
  const platform::Status archive_status = OpenArchive(BytesToWide(archive_name), &archive);
  const bool archive_open = archive_status.ok();
  if (!archive_open && TraceEnabled()) TraceEntryFailure("archive not opened", archive_status);

  // A file entry's source is opened even when the archive is not: a missing
  // source is created empty either way. A directory's source is never touched.
  FileHandle source;
  if (!spec.is_directory) {
    const platform::Status source_status =
        platform::OpenFile(BytesToWide(spec.local_path), platform::Access::kRead,
                           platform::Share::kRead, platform::Disposition::kOpenAlways, &source);
    if (!source_status.ok()) {
      if (TraceEnabled()) TraceEntrySourceNotOpened(source_status);
      source = FileHandle{};
    }
  }

  if (archive_open) WriteEntry(archive, source, spec);
  platform::CloseFile(source);
  if (archive_open) platform::CloseFile(archive);
  if (TraceEnabled()) TraceEntryEnd();
}

}  // namespace zeltar

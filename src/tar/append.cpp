// Appends one entry to a ustar archive: opened with the share wait, the end
// found, the data and end marker written, the header last.
#include "tar/append.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <random>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "tar/archive_end.h"
#include "tar/block_sizes.h"
#include "tar/entry_data.h"
#include "tar/entry_writes.h"
#include "tar/header.h"
#include "tar/list_line.h"
#include "tar/remembered_end.h"
#include "tar/timestamp.h"
#include "text/characters.h"
#include "text/conversion.h"

namespace zeltar {
namespace {

using platform::FileHandle;

// A pause of between one and one and a half times `base`.
std::chrono::steady_clock::duration Jittered(std::chrono::milliseconds base) {
  static std::minstd_rand random(static_cast<std::minstd_rand::result_type>(
      std::chrono::steady_clock::now().time_since_epoch().count()));
  std::chrono::steady_clock::duration pause = base;
  return pause + pause * static_cast<int>(random() % 512) / 1024;
}

// The archive's name in UTF-16. Every entry of a run names the same archive:
// it is converted once, again only when the name or the code page differ.
// A name too long for any system is converted every time, not kept.
const std::u16string& ArchiveNameWide(std::string_view archive_name, std::u16string* unkept) {
  if (archive_name.size() > 65536) return *unkept = BytesToWide(archive_name);
  struct Converted {
    std::string bytes;
    platform::CodePage code_page = platform::CodePage::kAnsi;
    std::uint32_t number = 0;
    std::u16string wide;
  };
  static Converted last;
  const platform::CodePage code_page = ConversionCodePage();
  const std::uint32_t number = platform::CodePageNumber(code_page);
  if (last.number == 0 || last.bytes != archive_name || last.code_page != code_page ||
      last.number != number) {
    last.number = 0;  // until the new pair is complete
    last.wide = BytesToWide(archive_name);
    last.bytes = archive_name;
    last.code_page = code_page;
    last.number = number;
  }
  return last.wide;
}

// Another run appending to the same archive holds it for a moment only; wait
// for it instead of losing the entry. No other failure is retried. The pauses
// stay short and vary a little: a run that appends many entries frees the
// archive only for microseconds between two of them, and a waiter that slept
// long, or in step with it, would keep missing those moments.
platform::Status OpenArchive(std::string_view archive_name, const ShareWaitNotice& on_wait,
                             const ShareRetryPolicy& share_retry,
                             platform::Disposition disposition, FileHandle* archive) {
  std::u16string unkept;
  const std::u16string& name = ArchiveNameWide(archive_name, &unkept);
  std::chrono::steady_clock::time_point began, deadline;
  std::chrono::milliseconds pause = share_retry.first_pause;
  ShareWait wait;
  wait.archive_name = archive_name;
  wait.limit_ms = share_retry.limit.count();
  for (int attempt = 1;; ++attempt) {
    platform::Status status = platform::OpenDiskFile(name, platform::Access::kReadWrite,
                                                     platform::Share::kRead, disposition, archive);
    // Only another process's handle can go away while this run waits.
    const bool held = status.error == platform::Error::kSharingViolation && !status.by_this_process;
    // The wait, and the clock, begin at the first refusal.
    if (attempt == 1 && !held) return status;
    const auto now = std::chrono::steady_clock::now();
    if (attempt == 1) {
      began = now;
      deadline = began + share_retry.limit;
    }
    wait.attempts = attempt;
    wait.waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - began).count();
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

// With kEntry, makes what was written so far durable before what comes next
// depends on it. A failed flush fails the entry (noted with where it was).
bool Order(FileHandle archive, SyncMode sync, FlushPoint point, EntryOutcome* outcome) {
  if (sync != SyncMode::kEntry) return true;
  if (!Succeeded(platform::FlushFile(archive), EntryFailure::kFlush, outcome)) {
    outcome->flush_point = point;
    return false;
  }
  return true;
}

// A name longer than this is written from its own memory, not copied into
// the extended header's blocks: a long name is then held once.
constexpr std::size_t kNameWrittenApart = 64 << 10;

// Writes the entry at the archive's end. The header goes last, in one write:
// until then the block at its place stays zero and the archive still ends there.
// `source_size` is the source's length learnt with its open, or why it could
// not be learnt.
void WriteEntry(FileHandle archive, FileHandle source, platform::Status source_size_status,
                std::int64_t source_size, std::string_view entry_name, bool is_directory,
                SyncMode sync, EntryOutcome* outcome) {
  const ScanResult scan = LocateArchiveEnd(archive);
  if (!scan.found()) {
    NoteFailure(outcome, EntryFailure::kScan);
    outcome->scan = scan;
    return;
  }
  const std::int64_t header_offset = scan.end.offset;

  // A source whose length cannot be learnt gives no entry: an empty one would
  // stand for data that was never read.
  if (!is_directory && !Succeeded(source_size_status, EntryFailure::kSourceLength, outcome)) {
    return;
  }
  const std::int64_t size = !is_directory && source.valid() ? source_size : 0;
  if (size < 0) return;
  const std::int64_t stamp = CurrentEntryTime();
  TarHeader header = BuildTarHeader(entry_name, is_directory, size, stamp);
  // A name the ustar fields cannot hold goes whole into a pax extended header
  // in front, as the bytes the ustar fields would hold; so does every field
  // that a global header before the entry sets, each to this entry's value,
  // so that readers show the entry exactly as written.
  // The blocks in front of the data, in pieces that follow each other: the
  // first block, which goes last and alone, and the rest. A name too long to
  // copy is written from its own memory between the extended header's parts.
  // A name the ustar fields hold, with no global field to repeat, needs no
  // extended header: the usual entry has its ustar header alone.
  std::string headers;
  PaxHeaderParts parts;
  std::string_view rest[3];
  if (scan.end.global_fields != 0 || !SplitUstarName(entry_name)) {
    PaxEntry pax;
    pax.name = entry_name;
    // The code page matters only to a name that is not ASCII.
    pax.name_is_text = IsAscii(entry_name) ||
                       PaxNameIsText(entry_name, platform::CodePageNumber(ConversionCodePage()));
    pax.is_directory = is_directory;
    pax.size = size;
    pax.stamp = stamp;
    pax.fields = scan.end.global_fields;
    if (entry_name.size() > kNameWrittenApart) {
      parts = BuildPaxHeaderParts(pax);
      parts.after.append(header.data(), header.size());
      rest[0] = std::string_view(parts.before).substr(kBlockSize);
      rest[1] = entry_name;
      rest[2] = parts.after;
    } else {
      headers = BuildPaxHeader(pax);
      if (!headers.empty()) headers.append(header.data(), header.size());
      rest[0] =
          std::string_view(headers).substr(std::min<std::size_t>(kBlockSize, headers.size()));
    }
  }
  const char* first_block =
      !parts.before.empty() ? parts.before.data() : !headers.empty() ? headers.data()
                                                                      : header.data();
  std::int64_t headers_size = kBlockSize;
  for (std::string_view piece : rest) headers_size += static_cast<std::int64_t>(piece.size());
  outcome->global_fields = scan.end.global_fields;
  outcome->placed = true;
  outcome->offset = header_offset;
  outcome->size = size;

  const std::int64_t data_offset = header_offset + headers_size;
  // The space for a large entry's data, padding and end marker is reserved
  // first: the file system then allocates it at once instead of page by page.
  const std::int64_t reserved =
      size > ChunkSize() ? RoundUpToBlock(size) + 2 * static_cast<std::int64_t>(kBlockSize) : 0;
  if (reserved > 0) {
    // Only a hint: where the system refuses it, the writes allocate as they go.
    static_cast<void>(platform::ReserveSpace(archive, data_offset, reserved));
  }
  auto write_all = [&]() {
    // Headers that no entry followed (a writer stopped after them) lie where
    // this entry goes: a zero block there first ends the archive at its
    // place, so that a stop before the header comes leaves no torn entry.
    if (scan.at != header_offset) {
      if (!WriteZerosAt(archive, header_offset, kBlockSize, outcome)) return false;
      // Ended there on the disk before anything lands behind.
      if (!Order(archive, sync, FlushPoint::kOverLeftover, outcome)) return false;
    }
    if (!WriteDataAndTail(source, archive, data_offset, size, outcome)) return false;
    // The extended header's records and the ustar header go in behind the
    // still zero block at the entry's place, and the first block comes last,
    // alone: a kill can cut a write short where it crosses a page, so only a
    // write of one aligned block shows the entry whole or not at all.
    std::int64_t at = header_offset + kBlockSize;
    for (std::string_view piece : rest) {
      if (piece.empty()) continue;
      if (!WriteAllAt(archive, at, piece.data(), piece.size(), outcome)) return false;
      at += static_cast<std::int64_t>(piece.size());
    }
    if (!Order(archive, sync, FlushPoint::kBeforeHeader, outcome)) return false;
    return WriteAllAt(archive, header_offset, first_block, kBlockSize, outcome);
  };
  if (write_all()) {
    // The next append goes on from behind this entry, where a scan passing
    // over the headers just built would stand (our own extended header's
    // records size nothing): their fields need no reading back.
    // Global headers before it go on applying behind it.
    ScanState after;
    after.global_fields = scan.end.global_fields;
    after.offset =
        header_offset + headers_size + RoundUpToBlock(is_directory ? 0 : size);
    RememberArchiveEnd(archive, after);
  } else {
    ForgetArchiveEnd();
    // Take the entry back: both blocks at its place made zero again, so that
    // the archive ends where the scan found its end, in a whole end marker.
    // The header goes last, so the first block is still zero unless the
    // failed write was the header's own or the zero block over headers that
    // no entry followed; the second may hold some of the failed data. The file
    // may grow to reach the second block, never shrinks. Space reserved behind
    // the file's end that no write reached is given back (a run killed before
    // this keeps it: blocks past the end, which no reader sees).
    WriteZerosAt(archive, header_offset, 2 * kBlockSize, outcome);
    if (reserved > 0) platform::ReleaseReservedSpace(archive, data_offset, reserved);
  }
}

// A line's memory up to this size serves the next line.
constexpr std::size_t kKeptLineCapacity = 1 << 16;

// More bytes than any system opens as a name: Windows takes at most 32767
// UTF-16 units, POSIX at most PATH_MAX bytes, and the code pages give a unit
// for every one to four bytes.
constexpr std::size_t kLongestOpenableName = 1 << 20;

// The append itself; the caller closes the handles it leaves open, also when
// memory runs out on the way.
void AppendWithHandles(std::string_view archive_name, std::string&& line,
                       const ShareWaitNotice& on_wait, const ShareRetryPolicy& share_wait,
                       SyncMode sync, FileHandle& archive, FileHandle& source,
                       EntryOutcome* outcome) {
  const bool has_nul = line.find('\0') != std::string::npos;
  // The outcome holds the line, taken apart, from here on.
  outcome->names = TakeListEntryApart(std::move(line));
  const bool is_directory = outcome->names.is_directory;
  if (has_nul) {
    // Readers and the file system both cut a name at its first NUL (a UTF-16
    // list without a mark): the line can name neither the file nor the entry.
    NoteFailure(outcome, EntryFailure::kNulInLine);
    return;
  }
  if (outcome->entry_name().find_first_not_of('/') == std::string_view::npos) {
    // Readers reject or rename a header with an empty name, or one of
    // slashes only, and it names nothing: no entry, and no file is touched.
    NoteFailure(outcome, EntryFailure::kEmptyName);
    return;
  }

  // An empty archive name names no file; the source is still opened below.
  bool archive_open = false;
  if (archive_name.empty()) {
    NoteFailure(outcome, EntryFailure::kNoArchiveName);
  } else {
    const platform::Status archive_status =
        OpenArchive(archive_name, on_wait, share_wait, platform::Disposition::kOpenAlways, &archive);
    archive_open = archive_status.ok();
    if (!archive_open) NoteFailure(outcome, EntryFailure::kArchiveNotOpened, archive_status);
  }

  // A file entry's source is opened even when the archive is not: a missing
  // source is created empty either way. A directory's source is never touched.
  // Its length is learnt with the open, as it stands once the share check
  // has shut out other writers.
  platform::Status size_status;
  std::int64_t size = 0;
  if (!is_directory && outcome->local_path().size() > kLongestOpenableName) {
    // No system opens a name this long, nor creates one: it is refused
    // before its conversion, which would hold it twice more.
    outcome->source_not_opened = platform::Status{platform::Error::kInvalidName, 0};
  } else if (!is_directory) {
    // The memory of the converted name serves one entry after another; that
    // of a long name is given back when its open is over.
    thread_local std::u16string local_path;
    struct GiveBackLong {
      std::u16string* name;
      ~GiveBackLong() {
        if (name->capacity() > 4096) std::u16string().swap(*name);
      }
    } give_back{&local_path};
    BytesToWideInto(outcome->local_path(), &local_path);
    platform::Status source_status = platform::OpenFile(
        local_path, platform::Access::kRead, platform::Share::kRead,
        platform::Disposition::kOpenAlways, &source, &outcome->source_created, &size);
    // Another process writing the source (a log its writer keeps open, a
    // temporary file held with delete access) only refuses a reader that
    // keeps writers or deleters out: read it with both allowed, exactly the
    // size the header gets. A handle of this run (the archive itself) is not
    // let in: the copy would read what it writes.
    if (source_status.error == platform::Error::kSharingViolation &&
        !source_status.by_this_process) {
      source_status = platform::OpenFile(local_path, platform::Access::kRead,
                                         platform::Share::kReadWriteDelete,
                                         platform::Disposition::kOpenExisting, &source, nullptr,
                                         &size);
      outcome->source_being_written = source_status.ok();
    }
    if (source_status.length_unknown) {
      size_status = source_status;  // it opened: no entry rather than an empty one
    } else if (!source_status.ok()) {
      outcome->source_not_opened = source_status;
    }
    if (!source_status.ok()) source = FileHandle{};
  }

  if (archive_open) {
    WriteEntry(archive, source, size_status, size, outcome->entry_name(), is_directory, sync,
               outcome);
  }
}

}  // namespace

EntryOutcome AppendTarEntry(std::string_view archive_name, std::string line,
                            const ShareWaitNotice& on_wait, SyncMode sync,
                            const ShareRetryPolicy& share_wait) {
  EntryOutcome outcome;
  FileHandle archive, source;
  try {
    AppendWithHandles(archive_name, std::move(line), on_wait, share_wait, sync, archive, source,
                      &outcome);
  } catch (const std::bad_alloc&) {
    // An entry that cannot get its memory is given up and the run goes on,
    // with its line's memory back for the trace and the lines that follow.
    // The header is written last, so the archive still ends where it did.
    ForgetArchiveEnd();
    outcome.names = ListEntry{};
    NoteFailure(&outcome, EntryFailure::kOutOfMemory);
  }
  platform::CloseFile(source);
  platform::CloseFile(archive);
  return outcome;
}

void TakeLineBack(EntryOutcome* outcome, std::string* line) {
  ListEntry& names = outcome->names;
  if (names.line.capacity() > kKeptLineCapacity) std::string().swap(names.line);
  *line = std::move(names.line);
  names = ListEntry{};
}

// The archive was closed after each entry, so that other processes could open
// it in between; it is opened once more for the flush rather than held open
// from the last entry on. fdatasync and FlushFileBuffers write back every
// change made to the file through any handle, so the new one serves.
platform::Status FlushArchive(std::string_view archive_name, const ShareWaitNotice& on_wait,
                              const ShareRetryPolicy& share_wait) {
  FileHandle archive;
  try {
    platform::Status status =
        OpenArchive(archive_name, on_wait, share_wait, platform::Disposition::kOpenExisting,
                    &archive);
    if (status.ok()) status = platform::FlushFile(archive);
    platform::CloseFile(archive);
    return status;
  } catch (const std::bad_alloc&) {
    platform::CloseFile(archive);
    return {platform::Error::kIo, 0};
  }
}

}  // namespace zeltar

// Appending one list line to a ustar archive on disk.
#ifndef ZELTAR_TAR_APPEND_H_
#define ZELTAR_TAR_APPEND_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "tar/archive_end.h"
#include "tar/list_line.h"

namespace zeltar {

// How long an append waits for an archive that another process holds, and the
// pauses between its attempts (each between one and one and a half times the
// current pause, which doubles up to the longest). The program keeps the
// default; tests shorten the wait or watch the attempts.
struct ShareRetryPolicy {
  std::chrono::milliseconds limit{10000};
  std::chrono::milliseconds first_pause{2};
  std::chrono::milliseconds longest_pause{50};
  // Called before each pause with the number of the attempt that failed.
  std::function<void(int attempt)> before_pause;
};

// The flushes that order an entry on the disk, each before what depends on it.
enum class FlushPoint {
  kNone,
  kOverLeftover,  // the zero block written over headers that no entry followed,
                  // before anything lands behind it
  kBeforeHeader,  // the data, padding, end marker and the rest of the headers,
                  // before the entry's first header block
};

// Why an entry was not written: the first failure the append met.
enum class EntryFailure {
  kNone,
  kEmptyName,         // the line names no entry; no file was touched
  kNulInLine,         // the line holds a NUL byte; no file was touched
  kNoArchiveName,     // the archive name is empty: nothing to open
  kArchiveNotOpened,  // `status`
  kScan,              // the scan for the end gave up: `scan`
  kSourceLength,      // the source's length could not be learnt: `status`
  kSourceRead,        // a read of the source failed: `status`
  kWrite,             // a write to the archive failed: `status`
  kFlush,             // a flush that orders the entry on the disk failed
                      // (`status`, at `flush_point`): its header was never written
  kNoCopyBuffer,      // no memory for the copy buffer
  kOutOfMemory,       // the entry could not get the memory it needed
};

// What an append decided: the line taken apart, where the entry went (once
// the end was found and the header built), and why it was not written.
struct EntryOutcome {
  // The line taken apart; its memory may serve the next line (TakeLineBack).
  ListEntry names;
  std::string_view local_path() const { return names.local_path(); }
  std::string_view entry_name() const { return names.entry_name(); }
  bool placed = false;  // `offset` and `size` hold
  std::int64_t offset = 0;
  std::int64_t size = 0;
  EntryFailure failure = EntryFailure::kNone;
  platform::Status status;
  ScanResult scan;
  // A file entry's source that could not be opened; the entry is then empty.
  std::optional<platform::Status> source_not_opened;
  // A file entry's source that was missing and has been created empty.
  bool source_created = false;
  // kFlush: the flush that failed.
  FlushPoint flush_point = FlushPoint::kNone;
  // Another process held the source open for writing: it was read with
  // writers allowed, exactly the size in the header.
  bool source_being_written = false;
  // The PaxField bits that global headers before the entry set, and that its
  // own extended header set back to its own values.
  std::uint8_t global_fields = 0;
  bool written() const { return failure == EntryFailure::kNone; }
};

// A wait for an archive that another process holds, told twice: when the
// first attempt is refused and the wait begins, and when it is over.
struct ShareWait {
  std::string_view archive_name;
  bool over = false;  // false: the wait begins; true: it has ended
  // The first refusal; once over, the last attempt's status: ok when the
  // archive opened, a sharing violation when the limit was reached, or the
  // failure that ended the wait otherwise.
  platform::Status status;
  int attempts = 0;            // attempts made so far
  std::int64_t waited_ms = 0;  // time waited so far
  std::int64_t limit_ms = 0;   // the longest the wait may last
};
using ShareWaitNotice = std::function<void(const ShareWait&)>;

// How much of a run the disk is made to keep (the driver takes it from
// ZELTAR_SYNC). The bytes and the order of the writes are the same in every mode.
enum class SyncMode {
  kEntry,  // each entry ordered: what lies behind its first header block (a
           // zero block over leftover headers, the data, padding and end marker,
           // the rest of its headers) is durable before that block is written;
           // and the archive flushed once more after the last entry
  kRun,    // the archive is flushed once, after the last entry (FlushArchive)
  kNone,   // nothing is flushed
};

// Appends the entry the line names to the archive and says how it went;
// `on_wait` (may be empty) hears of a wait for the archive as it begins and
// ends, which lasts as `share_wait` says. The line's memory goes into the
// entry's names, so that a long line is not held twice. Never truncates, never
// writes over an existing entry, never throws: an entry that cannot get the
// memory it needs is given up. With
// kEntry the entry is ordered on the disk; a flush that fails takes the entry
// back as a failed write does (kFlush): after a failed flush the system may
// have dropped data it had accepted, so the header that would stand for that
// data never comes.
EntryOutcome AppendTarEntry(std::string_view archive_name, std::string line,
                            const ShareWaitNotice& on_wait = {},
                            SyncMode sync = SyncMode::kEntry,
                            const ShareRetryPolicy& share_wait = {});

// Gives the memory of the outcome's line to `*line` for the next line to be
// read into (a long line's memory is given back instead); the outcome's names
// are empty from then on.
void TakeLineBack(EntryOutcome* outcome, std::string* line);

// Makes what the run wrote to the archive durable: the archive is opened once
// more (only if it exists, with the appends' sharing and their wait for
// another process), flushed and closed. Gives the first failure.
platform::Status FlushArchive(std::string_view archive_name, const ShareWaitNotice& on_wait = {},
                              const ShareRetryPolicy& share_wait = {});

}  // namespace zeltar

#endif  // ZELTAR_TAR_APPEND_H_

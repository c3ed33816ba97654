// The entry event's outcome text, formatted from what the append decided.
#include "trace/events.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"
#include "text/conversion.h"
#include "trace/trace.h"

namespace zeltar {
namespace {

// Every field but these two keeps its default, so a test adds just the detail its case needs.
// Without a second argument the status is value-initialized, which suits failures whose text names
// no system error, such as an empty entry name.
EntryOutcome Failed(EntryFailure failure, platform::Status status = {}) {
  EntryOutcome outcome;
  outcome.failure = failure;
  outcome.status = status;
  return outcome;
}

TEST(EntryOutcomeTextTest, Table) {
  const platform::Status disk_full{platform::Error::kDiskFull, 0};
  const platform::Status not_found{platform::Error::kNotFound, 0};
  // A scan failure is explained by its own stop reason and offset instead of the status:
  // kBadChecksum at 1024 becomes "(bad checksum at offset 1024)".
  EntryOutcome bad_checksum = Failed(EntryFailure::kScan);
  bad_checksum.scan.stop = ScanStop::kBadChecksum;
  bad_checksum.scan.at = 1024;
  // The failure field stays unset: a source that can't be opened doesn't stop the entry, which is
  // written empty with the reason in parentheses.
  EntryOutcome empty_source;
  empty_source.source_not_opened = not_found;
  // Two different errors show that each lands in its own clause: the status (disk full) belongs to
  // the archive and comes first, source_not_opened (not found) follows after a semicolon.
  EntryOutcome neither = Failed(EntryFailure::kArchiveNotOpened, disk_full);
  neither.source_not_opened = not_found;
  EntryOutcome write_failed = Failed(EntryFailure::kWrite, disk_full);
  // This outcome and the next share failure and status, so flush_point alone selects the wording.
  EntryOutcome flush_before_header = Failed(EntryFailure::kFlush, disk_full);
  flush_before_header.flush_point = FlushPoint::kBeforeHeader;
  EntryOutcome flush_over_leftover = Failed(EntryFailure::kFlush, disk_full);
  flush_over_leftover.flush_point = FlushPoint::kOverLeftover;
  EntryOutcome created;
  created.source_created = true;
  EntryOutcome being_written;
  being_written.source_being_written = true;
  EntryOutcome over_global;
  // Each bit set adds its field's name, separated by spaces: these three give "path mtime
  // linkpath".
  over_global.global_fields = kPaxPath | kPaxMtime | kPaxLinkpath;
  // The created source is still reported when the archive fails, but as a clause after a
  // semicolon, where a written entry has it in parentheses.
  EntryOutcome created_not_written = Failed(EntryFailure::kArchiveNotOpened, not_found);
  created_not_written.source_created = true;
  const struct {
    const char* label;
    EntryOutcome outcome;
    std::string text;
  } cases[] = {
      {"written", EntryOutcome{}, "written"},
      {"source not opened", empty_source, "written empty (source not opened: not found)"},
      {"source created", created, "written empty (source missing: created empty)"},
      {"source created, archive not opened", created_not_written,
       "not written: archive not opened: not found; source missing: created empty"},
      {"empty name", Failed(EntryFailure::kEmptyName), "not written: empty entry name"},
      {"NUL in the line", Failed(EntryFailure::kNulInLine),
       "not written: the line holds a NUL byte"},
      {"source being written", being_written,
       "written (source read while another process writes it)"},
      {"global header overridden", over_global,
       "written (its own path mtime linkpath over a global header's)"},
      {"no archive name", Failed(EntryFailure::kNoArchiveName),
       "not written: the archive name is empty"},
      {"archive not opened", Failed(EntryFailure::kArchiveNotOpened, not_found),
       "not written: archive not opened: not found"},
      {"archive and source not opened", neither,
       "not written: archive not opened: disk full; source not opened: not found"},
      {"scan", bad_checksum, "not written: not a tar archive (bad checksum at offset 1024)"},
      {"source length", Failed(EntryFailure::kSourceLength, disk_full),
       "not written: length of the source unknown: disk full"},
      {"source read", Failed(EntryFailure::kSourceRead, disk_full),
       "not written: read failure of the source: disk full"},
      {"write", write_failed, "not written: write failure: disk full"},
      {"flush before the header", flush_before_header,
       "not written: flush failure before the header: disk full"},
      {"flush over a leftover header", flush_over_leftover,
       "not written: flush failure after the zero block over headers that no entry followed: "
       "disk full"},
      {"copy buffer", Failed(EntryFailure::kNoCopyBuffer),
       "not written: no memory for the copy buffer"},
      {"memory", Failed(EntryFailure::kOutOfMemory), "not written: out of memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The whole text is compared, so any change of wording or punctuation has to be made in the
    // table too.
    EXPECT_EQ(DescribeEntryOutcome(c.outcome), c.text);
  }
}

// A wait for a held archive is told in two lines: as it begins and as it ends.
TEST(ShareWaitTextTest, Table) {
  // The status tells the endings apart: none reads as opened, a sharing violation as given up, and
  // any other error, like the one below, as a wait that ended.
  const platform::Status held{platform::Error::kSharingViolation, 0};
  const platform::Status gone{platform::Error::kPathNotFound, 0};
  const struct {
    const char* label;
    // Filled by position: archive name, whether the wait is over, last status, attempts,
    // milliseconds waited, and the limit. The opening line prints the limit, the closing ones the
    // attempts and the time as measured, so 10003 ms may exceed a limit of 10000. A single attempt
    // is written in the singular.
    ShareWait wait;
    std::string text;
  } cases[] = {
      {"begins", {"X.TAR", false, held, 1, 0, 10000},
       "archive \"X.TAR\" held by another process (sharing violation), waiting up to 10000 ms"},
      {"opened", {"X.TAR", true, {}, 7, 120, 10000},
       "archive \"X.TAR\" opened after 7 attempts and 120 ms"},
      {"given up", {"X.TAR", true, held, 212, 10003, 10000},
       "archive \"X.TAR\" still held after 212 attempts and 10003 ms, given up (sharing "
       "violation)"},
      {"another failure", {"X.TAR", true, gone, 3, 40, 10000},
       "archive \"X.TAR\" wait ended after 3 attempts and 40 ms: path not found"},
      {"no time to wait", {"X.TAR", true, held, 1, 0, 0},
       "archive \"X.TAR\" still held after 1 attempt and 0 ms, given up (sharing violation)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(DescribeShareWait(c.wait), c.text);
  }
}

// Out of memory, an entry's line goes without its names but still gets
// written, built on the stack.
TEST(EntryWithoutNamesTest, WritesTheOutcomeWithoutTheNames) {
  testing::ScratchDir dir;
  StartTrace(BytesToWide(dir.File("trace.log")));
  // Stops the test here, since with the trace off there would be no lines to look for.
  ASSERT_TRUE(TraceEnabled());
  EntryOutcome written;
  written.placed = true;
  written.offset = 1024;
  written.size = 6;
  EntryOutcome created = written;
  // Differs from the line before in this flag alone, which turns "written" into "written empty";
  // the reason that the full text gives in parentheses is left out.
  created.source_created = true;
  TraceEntryWithoutNames(2, written);
  TraceEntryWithoutNames(3, created);
  TraceEntryWithoutNames(4, Failed(EntryFailure::kOutOfMemory));
  TraceLineGivenUp(5);
  // The trace is ended before its file is read back.
  EndTrace(0);

  const std::string trace = testing::ReadWholeFile(dir.File("trace.log"));
  // Closing each expected line with the platform's line end proves that nothing follows the
  // outcome: "not written" alone would also match "not written: out of memory".
  const std::string end(platform::TextLineEnd());
  for (const std::string& line :
       {" entry line 2 (names not traced: out of memory) offset 1024 size 6 written" + end,
        " entry line 3 (names not traced: out of memory) offset 1024 size 6 written empty" + end,
        " entry line 4 (names not traced: out of memory) not written" + end,
        " entry line 5 given up: out of memory for the line" + end}) {
    // A substring search leaves the start of each line and the order of the lines unchecked; on
    // failure the whole trace is printed.
    EXPECT_NE(trace.find(line), std::string::npos) << line << " in\n" << trace;
  }
}

}  // namespace
}  // namespace zeltar

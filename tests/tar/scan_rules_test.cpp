// Where the scan ends archives that other writers lay out, and why it stops on others.
#include <gtest/gtest.h>

#include <string>

#include "support/archive_layouts.h"
#include "support/fresh_scan.h"
#include "support/test_support.h"
#include "tar/archive_end.h"
#include "tar/header.h"
#include "trace/scan_failure.h"

namespace zeltar {
namespace {

using testing::ArchiveLayout;
using testing::ArchiveLayouts;
using testing::Octal;
using testing::PaxRecordText;
using testing::RawBlock;
using testing::RawHeader;
using testing::RawMember;
using testing::ScratchDir;
using testing::WriteWholeFile;
using testing::ZeroLed;

ScanResult Scan(const std::string& bytes) {
  ScratchDir dir;
  const std::string path = dir.File("a.tar");
  WriteWholeFile(path, bytes);
  return testing::ScanFile(path).value();  // an archive that does not open fails the test
}

// A 512-byte header and ten bytes of data padded to a block make 1024 bytes, with no end blocks,
// so whatever is added starts at offset 1024.
const std::string kEntry = RawMember('0', "0123456789", "plain");

TEST(ScanRulesTest, Table) {
  for (const ArchiveLayout& c : ArchiveLayouts()) {
    SCOPED_TRACE(c.label);
    const ScanResult result = Scan(c.archive);
    EXPECT_EQ(result.stop, c.stop) << DescribeScanFailure(result);
    // A scan that finds the end gives its place in end.offset, any other stop in at; the table's
    // one number is compared with the field that fits.
    if (c.stop == ScanStop::kEnd) {
      EXPECT_EQ(result.end.offset, static_cast<std::int64_t>(c.at));
    } else {
      EXPECT_EQ(result.at, static_cast<std::int64_t>(c.at));
    }
  }
}

// Each global header adds the fields it sets to those of the ones before it;
// an extended header ('x') applies to its own entry only.
TEST(ScanRulesTest, GlobalHeadersAddTheFieldsEachSets) {
  const auto global = [](char typeflag, std::string_view key) {
    RawHeader header;
    header.typeflag = typeflag;
    const std::string records = PaxRecordText(key, "1") + PaxRecordText("comment", "c");
    header.size_field = Octal(records.size());
    return RawMember(header, records);
  };
  const struct {
    const char* label;
    std::string archive;
    std::uint8_t fields;
  } cases[] = {
      {"one global header", global('g', "mtime") + kEntry, kPaxMtime},
      {"two setting different fields", global('g', "mtime") + kEntry + global('g', "uname") + kEntry,
       kPaxMtime | kPaxUname},
      {"two in a row", global('g', "uid") + global('g', "gname") + kEntry, kPaxUid | kPaxGname},
      {"an extended header", global('x', "mtime") + kEntry, 0},
      {"a global header, then an extended one", global('g', "gid") + global('x', "mtime") + kEntry,
       kPaxGid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ScanResult result = Scan(c.archive + std::string(1024, '\0'));
    ASSERT_TRUE(result.found()) << DescribeScanFailure(result);
    EXPECT_EQ(result.end.global_fields, c.fields);
  }
}

// The trace's explanation is the scan's own result: what it met and where,
// however far behind a large pax header that lies.
TEST(ScanRulesTest, ExplanationNamesWhatTheScanMet) {
  RawHeader pax;
  pax.typeflag = 'x';
  const std::string records = PaxRecordText("comment", std::string(2 << 20, 'c'));
  pax.size_field = Octal(records.size());
  RawHeader damaged;
  // Puts a 1 behind the seven octal digits and no terminator, so the field reads as eight times
  // the sum plus one.
  damaged.checksum = "%07o1";
  damaged.checksum_tail = "";
  const std::string behind_pax = RawMember(pax, records) + RawMember('0', "x");
  // In the last row the second member is a 512-byte header and 3000 bytes padded to 3072. The cut
  // keeps 2048 of these 3584, so the file ends at 1024 + 2048 = 3072 while the entry reaches to
  // 4608.
  const struct {
    std::string archive;
    std::string why;
  } cases[] = {
      {behind_pax + RawBlock(damaged),
       "not a tar archive (bad checksum at offset " + std::to_string(behind_pax.size()) + ")"},
      {"hello", "not a tar archive (5 bytes, not zero, less than a block)"},
      {kEntry + RawMember('0', ZeroLed(3000)).substr(0, 2048),
       "truncated archive (the entry at offset 1024 runs past the end of the file at 3072)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(DescribeScanFailure(Scan(c.archive)), c.why);
  }
}

}  // namespace
}  // namespace zeltar

// Appending entries to archives on disk: where each lands and the headers of a long name.
#include "tar/append.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "append_fixture.h"
#include "platform/platform.h"
#include "support/archive_layouts.h"
#include "support/scoped_state.h"
#include "support/tar_blocks.h"
#include "support/test_support.h"
#include "tar/archive_end.h"
#include "tar/block_sizes.h"
#include "tar/header.h"

namespace zeltar {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::Data;
using testing::FieldAt;
using testing::Member;
using testing::NameAt;
using testing::Padded;
using testing::ReadWholeFile;
using testing::Rechecksum;
using testing::ScratchDir;
using testing::SizeAt;
using testing::TypeflagAt;
using testing::WriteWholeFile;
using testing::Zeros;

// ----- Layout -----

struct LayoutCase {
  const char* label;
  std::optional<std::string> archive;  // initial contents; none: the archive does not exist
  std::string source;                  // contents of the file src
  const char* entry;                   // entry name ("name/" for a directory)
  std::size_t header_at;               // where the new header must land
  std::size_t length;                  // the archive's length afterwards
};
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.label; }

std::string ZeroTail10240() {
  std::string archive = Member("first", '0', Data(100)) + Zeros(1024);
  return archive + Zeros(10240 - archive.size());
}

class LayoutTest : public AppendTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(LayoutTest, HeaderLandsAtTheEndAndTheEndMarkerFollows) {
  const LayoutCase& c = GetParam();
  const std::string archive_path = Path("a.tar");
  if (c.archive) WriteWholeFile(archive_path, *c.archive);
  WriteWholeFile(Path("src"), c.source);
  const std::string before = c.archive.value_or("");

  AppendTarEntry(archive_path, Path("src") + ";" + c.entry);

  const std::string after = ReadWholeFile(archive_path);
  ASSERT_EQ(after.size(), c.length);
  // Everything before the new header is untouched; a gap behind a cut-short
  // entry reads as zeros.
  const std::size_t kept = std::min(c.header_at, before.size());
  EXPECT_EQ(after.substr(0, kept), before.substr(0, kept));
  EXPECT_EQ(after.substr(kept, c.header_at - kept), Zeros(c.header_at - kept));
  const bool is_directory = std::string_view(c.entry).ends_with('/');
  const std::size_t size = is_directory ? 0 : c.source.size();
  EXPECT_EQ(NameAt(after, c.header_at), c.entry);
  EXPECT_EQ(SizeAt(after, c.header_at), static_cast<std::int64_t>(size));
  EXPECT_EQ(TypeflagAt(after, c.header_at), is_directory ? '5' : '0');
  const std::size_t data_at = c.header_at + 512;
  EXPECT_EQ(after.substr(data_at, size), is_directory ? "" : c.source);
  // Padding and the end marker are zero; beyond them the old bytes stay.
  const std::size_t marker_end = data_at + static_cast<std::size_t>(RoundUpToBlock(size)) + 1024;
  EXPECT_EQ(after.substr(data_at + size, marker_end - data_at - size),
            Zeros(marker_end - data_at - size));
  if (marker_end < before.size()) {
    EXPECT_EQ(after.substr(marker_end), before.substr(marker_end));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LayoutTest,
    ::testing::Values(LayoutCase{"MissingArchive", std::nullopt, Data(1000), "f", 0, 2560},
                      LayoutCase{"EmptyArchive", "", Data(1000), "f", 0, 2560},
                      LayoutCase{"ExactBlockNoPadding", "", Data(512), "f", 0, 512 + 512 + 1024},
                      LayoutCase{"EmptySource", "", "", "f", 0, 512 + 1024},
                      LayoutCase{"DirectoryOverEndMarker",
                                 Member("first", '0', Data(3)) + Zeros(1024), Data(7), "docs/",
                                 1024, 1024 + 512 + 1024},
                      LayoutCase{"ZeroTailGrows", ZeroTail10240(), Data(9000), "f", 1024,
                                 1024 + 512 + 9216 + 1024}),
    [](const auto& info) { return std::string(info.param.label); });

// The records of the extended header at `offset` of `archive`, key to value.
std::vector<std::pair<std::string, std::string>> RecordsAt(const std::string& archive,
                                                           std::size_t offset) {
  std::vector<std::pair<std::string, std::string>> records;
  std::string_view text(archive);
  text = text.substr(offset + 512, static_cast<std::size_t>(SizeAt(archive, offset)));
  while (!text.empty()) {
    const std::size_t blank = text.find(' ');
    const auto length = static_cast<std::size_t>(std::stoul(std::string(text.substr(0, blank))));
    const std::string_view record = text.substr(blank + 1, length - blank - 2);  // no line feed
    const std::size_t equals = record.find('=');
    records.emplace_back(record.substr(0, equals), record.substr(equals + 1));
    text.remove_prefix(length);
  }
  return records;
}

// Two global headers that set different fields, and two entries appended
// behind them in one run: each entry's own extended header sets both fields
// back to its own values, the second one's too, which the end kept from the
// first append reaches without a scan.
TEST_F(AppendTest, EntriesBehindGlobalHeadersSetBackEveryFieldTheySet) {
  const std::string archive = Path("a.tar");
  const std::string old_entry = Member("old", '0', Data(3));
  const std::string before = Member("g1", 'g', PaxRecord("mtime", "1")) + old_entry +
                             Member("g2", 'g', PaxRecord("uname", "someone")) + old_entry;
  WriteWholeFile(archive, before + Zeros(1024));
  WriteWholeFile(Path("src"), Data(10));
  const EntryOutcome first = AppendTarEntry(archive, Path("src") + ";new");
  const EntryOutcome second = AppendTarEntry(archive, Path("src") + ";next");
  const std::string after = ReadWholeFile(archive);
  std::size_t offset = before.size();
  for (const EntryOutcome& outcome : {first, second}) {
    SCOPED_TRACE(outcome.entry_name());
    EXPECT_TRUE(outcome.written());
    EXPECT_EQ(outcome.offset, static_cast<std::int64_t>(offset));
    EXPECT_EQ(outcome.global_fields, kPaxMtime | kPaxUname);
    ASSERT_EQ(TypeflagAt(after, offset), ustar::kPaxHeader);
    const std::size_t header = offset + 1024;  // the records fit in one block
    const std::string mtime =
        std::to_string(std::stoll(FieldAt(after, header, ustar::kMtime), nullptr, 8));
    const std::vector<std::pair<std::string, std::string>> expected = {{"mtime", mtime},
                                                                       {"uname", "nobody"}};
    EXPECT_EQ(RecordsAt(after, offset), expected);
    EXPECT_EQ(NameAt(after, header), outcome.entry_name());
    offset = header + 512 + 512;
  }
  EXPECT_EQ(after.size(), offset + 1024);
}

// Every archive layout of the scan's table: two entries appended, each where
// the scan puts it, and nothing at all written where the scan gives up.
TEST_F(AppendTest, EntriesGoWhereTheScanEndsEachLayout) {
  // Data that starts with a zero byte: a scan that landed in it would stop there.
  const std::string data = Zeros(1) + std::string(1200, 'd');
  WriteWholeFile(Path("src"), data);
  for (const testing::ArchiveLayout& c : testing::ArchiveLayouts()) {
    SCOPED_TRACE(c.label);
    const std::string archive = Path("a.tar");
    WriteWholeFile(archive, c.archive);
    AppendTarEntry(archive, Path("src") + ";new");
    AppendTarEntry(archive, Path("src") + ";next");
    const std::string after = ReadWholeFile(archive);
    const std::string& before = c.archive;
    if (c.stop != ScanStop::kEnd) {
      EXPECT_EQ(after, before) << "nothing may be written";
      continue;
    }
    // Behind a global header that sets a size, each entry brings a pax header of its own.
    const auto header_at = [&](std::size_t offset) {
      if (TypeflagAt(after, offset) != ustar::kPaxHeader) return offset;
      EXPECT_NE(std::string_view(c.label).find("global"), std::string_view::npos);
      return offset + 512 + static_cast<std::size_t>(RoundUpToBlock(SizeAt(after, offset)));
    };
    const std::size_t new_at = header_at(c.at);
    const std::size_t next_at = header_at(new_at + 512 + 1536);
    const std::size_t marker_end = next_at + 512 + 1536 + 1024;
    ASSERT_EQ(after.size(), std::max(before.size(), marker_end));
    // Everything before the new header stays; a gap behind a cut-short entry reads as zeros.
    const std::size_t kept = std::min(c.at, before.size());
    EXPECT_EQ(after.substr(0, kept), before.substr(0, kept));
    EXPECT_EQ(after.substr(kept, c.at - kept), Zeros(c.at - kept));
    EXPECT_EQ(NameAt(after, new_at), "new");
    EXPECT_EQ(after.substr(new_at + 512, 1536), Padded(data));
    EXPECT_EQ(NameAt(after, next_at), "next") << "lands right after the new entry";
    EXPECT_EQ(after.substr(next_at + 512, 1536), Padded(data));
    EXPECT_EQ(after.substr(marker_end - 1024, 1024), Zeros(1024));
    if (marker_end < before.size()) {
      EXPECT_EQ(after.substr(marker_end), before.substr(marker_end));
    }
  }
}

TEST_F(AppendTest, EntriesFollowEachOtherOverSeveralCalls) {
  const std::string archive = Path("a.tar");
  WriteWholeFile(Path("one"), Data(1000, 'A'));
  WriteWholeFile(Path("two"), Data(3, 'B'));
  AppendTarEntry(archive, Path("one") + ";one");
  AppendTarEntry(archive, Path("two") + ";sub\\two");
  AppendTarEntry(archive, "ignored;sub/");

  const std::string after = ReadWholeFile(archive);
  ASSERT_EQ(after.size(), 1536u + 1024u + 512u + 1024u);
  EXPECT_EQ(NameAt(after, 0), "one");
  EXPECT_EQ(after.substr(512, 1000), Data(1000, 'A'));
  EXPECT_EQ(NameAt(after, 1536), "sub/two");
  EXPECT_EQ(after.substr(2048, 3), Data(3, 'B'));
  EXPECT_EQ(NameAt(after, 2560), "sub/");
  EXPECT_EQ(after.substr(3072), Zeros(1024));
  EXPECT_FALSE(fs::exists("ignored"));  // a directory's source is never opened
}

// ----- Names longer than the name field -----

struct LongNameCase {
  const char* label;
  std::string entry;       // the entry name in the list line
  std::string prefix;      // the ustar header's prefix field
  std::string name_field;  // and its name field
  std::string records;     // the extended header's records; empty: none
};
void PrintTo(const LongNameCase& c, std::ostream* os) { *os << c.label; }

platform::Fault CountWrites(platform::SysOp op, platform::FileHandle, void* context) {
  if (op == platform::SysOp::kWrite) ++*static_cast<int*>(context);
  return {};
}

class LongNameTest : public AppendTest, public ::testing::WithParamInterface<LongNameCase> {};

TEST_P(LongNameTest, WholeNameInTheHeaders) {
  const LongNameCase& c = GetParam();
  const std::string archive = Path("a.tar");
  const std::string first = Member("first", '0', Data(10)) + Zeros(1024);
  WriteWholeFile(archive, first);
  WriteWholeFile(Path("src"), Data(700));
  int writes = 0;
  {
    testing::ScopedFaultHook fault_hook(CountWrites, &writes);
    AppendTarEntry(archive, Path("src") + ";" + c.entry);
  }

  const std::string after = ReadWholeFile(archive);
  std::size_t at = 1024;
  ASSERT_EQ(after.substr(0, at), first.substr(0, at));
  if (!c.records.empty()) {
    EXPECT_EQ(TypeflagAt(after, at), 'x');
    EXPECT_EQ(SizeAt(after, at), static_cast<std::int64_t>(c.records.size()));
    const std::size_t blocks =
        static_cast<std::size_t>(RoundUpToBlock(static_cast<std::int64_t>(c.records.size())));
    EXPECT_EQ(after.substr(at + 512, blocks), c.records + Zeros(blocks - c.records.size()));
    at += 512 + blocks;
  }
  const bool is_directory = c.entry.ends_with('/');
  EXPECT_EQ(FieldAt(after, at, ustar::kName), c.name_field + Zeros(100 - c.name_field.size()));
  EXPECT_EQ(FieldAt(after, at, ustar::kPrefix), c.prefix + Zeros(155 - c.prefix.size()));
  EXPECT_EQ(TypeflagAt(after, at), is_directory ? '5' : '0');
  const std::size_t size = is_directory ? 0 : 700;
  EXPECT_EQ(SizeAt(after, at), static_cast<std::int64_t>(size));
  EXPECT_EQ(after.substr(at + 512, size), Data(size));
  const std::size_t end = at + 512 + static_cast<std::size_t>(RoundUpToBlock(size));
  EXPECT_EQ(after.substr(end), Zeros(1024));

  // An extended header costs one write: its records and the ustar header
  // behind it; its first block is the last write, as a short name's header is.
  const std::string short_archive = Path("short.tar");
  WriteWholeFile(short_archive, first);
  int short_writes = 0;
  {
    testing::ScopedFaultHook fault_hook(CountWrites, &short_writes);
    AppendTarEntry(short_archive, Path("src") + (is_directory ? ";d/" : ";f"));
  }
  EXPECT_EQ(writes, short_writes + (c.records.empty() ? 0 : 1));

  // The next entry follows it.
  AppendTarEntry(archive, "unused;next/");
  EXPECT_EQ(NameAt(ReadWholeFile(archive), end), "next/");
}

const std::string kLong120(120, 'l');

INSTANTIATE_TEST_SUITE_P(
    Cases, LongNameTest,
    ::testing::Values(
        LongNameCase{"Name101Split", "p/" + std::string(99, 'n'), "p", std::string(99, 'n'), ""},
        LongNameCase{"DirectorySplit", std::string(80, 'a') + "/" + std::string(80, 'b') + "/",
                     std::string(80, 'a'), std::string(80, 'b') + "/", ""},
        LongNameCase{"Name256Split", std::string(155, 'p') + "/" + std::string(100, 'n'),
                     std::string(155, 'p'), std::string(100, 'n'), ""},
        LongNameCase{"NoSlash", kLong120, "", std::string(100, 'l'), "130 path=" + kLong120 + "\n"},
        LongNameCase{"Name257", std::string(155, 'p') + "/" + std::string(101, 'n'), "",
                     std::string(100, 'p'),
                     "267 path=" + std::string(155, 'p') + "/" + std::string(101, 'n') + "\n"},
        LongNameCase{"DirectoryWithoutAUsableSlash", kLong120 + "/", "", std::string(100, 'l'),
                     "131 path=" + kLong120 + "/\n"},
        LongNameCase{"RecordsOfTwoBlocks", std::string(600, 'm'), "", std::string(100, 'm'),
                     "610 path=" + std::string(600, 'm') + "\n"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(AppendTest, SparseEntryOf8GiBIsPassedOver) {
  // Only the header says 8 GiB; the data is a hole, so no real disk is used.
  const std::int64_t size = std::int64_t{8} << 30;
  const std::string archive = Path("a.tar");
  WriteWholeFile(archive, Bytes(BuildTarHeader("huge", false, size, 0)));
  fs::resize_file(archive, static_cast<std::uintmax_t>(512 + size + 1024));
  WriteWholeFile(Path("src"), "tail");

  AppendTarEntry(archive, Path("src") + ";next");

  EXPECT_EQ(fs::file_size(archive), static_cast<std::uintmax_t>(512 + size + 512 + 512 + 1024));
  std::ifstream in(archive, std::ios::binary);
  in.seekg(512 + size);
  std::string block(1024, '\0');
  in.read(block.data(), 1024);
  EXPECT_EQ(NameAt(block, 0), "next");
  EXPECT_EQ(block.substr(512, 4), "tail");
}

}  // namespace
}  // namespace zeltar

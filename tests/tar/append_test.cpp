// Appending entries to archives on disk: layout, the scan's rules, failures.
#include "tar/append.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_test_util.h"
#include "support/tar_blocks.h"
#include "support/scoped_state.h"
#include "support/test_support.h"
#include "tar/block_sizes.h"
#include "tar/header.h"
#include "tar/list_line.h"
#include "text/conversion.h"

namespace zeltar {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::FieldAt;
using testing::NameAt;
using testing::ReadWholeFile;
using testing::Rechecksum;
using testing::ScratchDir;
using testing::WriteWholeFile;

std::string Zeros(std::size_t count) { return std::string(count, '\0'); }

// Deterministic, non-zero file data.
std::string Data(std::size_t count, char seed = 'a') {
  std::string data(count, '\0');
  for (std::size_t i = 0; i < count; ++i) data[i] = static_cast<char>(seed + i % 23);
  return data;
}

// One complete entry as it lies in an archive: header, data, padding.
std::string Entry(std::string_view name, std::string_view data) {
  std::string entry = Bytes(BuildTarHeader(name, false, static_cast<std::int64_t>(data.size()), 0));
  entry += data;
  entry += Zeros(static_cast<std::size_t>(RoundUpToBlock(static_cast<std::int64_t>(data.size())) -
                                          static_cast<std::int64_t>(data.size())));
  return entry;
}

// The size field of the header at `offset`, octal only.
std::int64_t SizeAt(const std::string& archive, std::size_t offset) {
  return std::stoll(FieldAt(archive, offset, ustar::kSize).substr(0, 11), nullptr, 8);
}

char TypeflagAt(const std::string& archive, std::size_t offset) {
  return archive.at(offset + ustar::kTypeflag.offset);
}

class AppendTest : public ::testing::Test {
 protected:
  std::string Path(std::string_view name) const { return dir_.File(name); }
  ScratchDir dir_;
};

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

std::string AfterHeaderOnly() { return Bytes(BuildTarHeader("h", false, 0, 0)); }

std::string CutShort() {  // says 1000 bytes, holds 100 of them
  return Bytes(BuildTarHeader("cut", false, 1000, 0)) + Data(100);
}

std::string ZeroTail10240() {
  std::string archive = Entry("first", Data(100)) + Zeros(1024);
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
    ::testing::Values(
        LayoutCase{"MissingArchive", std::nullopt, Data(1000), "f", 0, 2560},
        LayoutCase{"EmptyArchive", "", Data(1000), "f", 0, 2560},
        LayoutCase{"SecondEntryAt1536", Entry("first", Data(1000)) + Zeros(1024), Data(10), "g",
                   1536, 1536 + 512 + 512 + 1024},
        LayoutCase{"ExactBlockNoPadding", "", Data(512), "f", 0, 512 + 512 + 1024},
        LayoutCase{"EmptySource", "", "", "f", 0, 512 + 1024},
        LayoutCase{"DirectoryOverEndMarker", Entry("first", Data(3)) + Zeros(1024), Data(7),
                   "docs/", 1024, 1024 + 512 + 1024},
        LayoutCase{"ZeroTailKeepsLength", ZeroTail10240(), Data(1000), "f", 1024, 10240},
        LayoutCase{"ZeroTailGrows", ZeroTail10240(), Data(9000), "f", 1024,
                   1024 + 512 + 9216 + 1024},
        LayoutCase{"EndsRightAfterHeader", AfterHeaderOnly(), Data(1), "f", 512, 512 + 1024 + 1024},
        LayoutCase{"ShortZeroFile", Zeros(300), Data(1), "f", 0, 2048},
        LayoutCase{"EmptyNameHeaderIsAnEntry", Bytes(BuildTarHeader("", false, 0, 0)) + Zeros(1024),
                   Data(1), "f", 512, 2560},
        LayoutCase{"Base256SizeSkipsItsData",
                   [] {
                     TarHeader block = BuildTarHeader("b256", false, 0, 0);
                     // 0x80, then 1000 = 0x3E8 big-endian
                     testing::PutField(block, ustar::kSize,
                                       std::string("\x80\0\0\0\0\0\0\0\0\0\x03\xE8", 12));
                     return Bytes(Rechecksum(block)) + Data(1000) + Zeros(24 + 1024);
                   }(),
                   Data(5), "f", 1536, 1536 + 512 + 512 + 1024},
        LayoutCase{"PaxSizeSkipsTheNextEntrysData",
                   [] {
                     const std::string records =
                         "13 size=1000\n"
                         "15 mtime=12345\n";
                     TarHeader pax = BuildTarHeader("./PaxHeaders/x", false,
                                                    static_cast<std::int64_t>(records.size()), 0);
                     pax[ustar::kTypeflag.offset] = ustar::kPaxHeader;
                     // The entry's own size field says 0: its size is in the record.
                     return Bytes(Rechecksum(pax)) + records + Zeros(512 - records.size()) +
                            Bytes(BuildTarHeader("x", false, 0, 0)) + Data(1000) + Zeros(24 + 1024);
                   }(),
                   Data(5), "f", 2560, 2560 + 512 + 512 + 1024}),
    [](const auto& info) { return std::string(info.param.label); });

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
  const std::string first = Entry("first", Data(10)) + Zeros(1024);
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

// ----- Files that must not be written into -----

TEST_F(AppendTest, NonArchivesAreLeftByteIdentical) {
  TarHeader bad_checksum = BuildTarHeader("second", false, 0, 0);
  bad_checksum[0] = 'S';
  const struct {
    const char* label;
    std::string contents;
  } cases[] = {
      {"512 bytes of a", std::string(512, 'a')},
      {"text file", "line one\r\nline two\r\n" + std::string(3000, 't')},
      {"short non-zero file", "hello"},
      {"one byte", "\x01"},
      {"damaged second header", Entry("first", Data(10)) + Bytes(bad_checksum) + Zeros(1024)},
      {"last entry cut short", CutShort()},
      {"first byte zero, then no header", Zeros(1) + std::string(4000, 'f')},
      {"negative base-256 size",
       [] {
         TarHeader block = BuildTarHeader("neg", false, 0, 0);
         testing::PutField(block, ustar::kSize, std::string(12, '\xFF'));
         return Bytes(Rechecksum(block)) + Zeros(1024);
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string archive = Path("not.tar");
    WriteWholeFile(archive, c.contents);
    WriteWholeFile(Path("src"), Data(100));
    AppendTarEntry(archive, Path("src") + ";f");
    EXPECT_EQ(ReadWholeFile(archive), c.contents);
  }
}

// ----- Fault injection -----

struct FaultPlan {
  platform::SysOp op;
  int fail_at = 0;         // the n-th such call fails (1-based)
  bool fail_rest = false;  // and every later one too (a full disk)
  int calls = 0;
};

platform::Fault FailNth(platform::SysOp op, platform::FileHandle, void* context) {
  auto* plan = static_cast<FaultPlan*>(context);
  if (op != plan->op) return {};
  ++plan->calls;
  if (plan->calls == plan->fail_at || (plan->fail_rest && plan->calls > plan->fail_at)) {
    return platform::Status{platform::Error::kIo, 5};
  }
  return {};
}

TEST_F(AppendTest, FailingReadDuringTheScanWritesNothing) {
  const std::string original = Entry("first", Data(700)) + Entry("second", Data(5)) + Zeros(1024);
  // The scan reads the block at 0, at 2048 and at 2560.
  for (int fail_at = 1; fail_at <= 3; ++fail_at) {
    SCOPED_TRACE(fail_at);
    const std::string archive = Path("a.tar");
    WriteWholeFile(archive, original);
    WriteWholeFile(Path("src"), Data(100));
    FaultPlan plan{platform::SysOp::kRead, fail_at};
    {
      testing::ScopedFaultHook fault_hook(FailNth, &plan);
      AppendTarEntry(archive, Path("src") + ";f");
    }
    EXPECT_GE(plan.calls, fail_at);
    EXPECT_EQ(ReadWholeFile(archive), original);
  }
}

TEST_F(AppendTest, FailingWriteTakesTheEntryBack) {
  const std::string old_entries = Entry("first", Data(700)) + Entry("second", Data(5));
  const std::size_t end = old_entries.size();
  // Writes of a source that fits in one copy buffer (256 KiB): the data with
  // its padding and the end marker, then the header. Of 600000 bytes: the
  // buffer up to the page boundary at 262144, one whole buffer, the rest with
  // the padding and end marker, the header.
  const struct {
    std::size_t source_size;
    int fail_at;
    bool fail_rest;
  } cases[] = {{2000, 1, false},   {2000, 2, false},   {2000, 1, true},    {2000, 2, true},
               {40000, 1, false},  {40000, 2, false},  {600000, 1, false}, {600000, 2, false},
               {600000, 3, false}, {600000, 4, false}, {600000, 1, true},  {600000, 3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.source_size << " bytes, write " << c.fail_at << (c.fail_rest ? " on" : ""));
    const std::string archive = Path("a.tar");
    WriteWholeFile(archive, old_entries + Zeros(1024));
    WriteWholeFile(Path("src"), Data(c.source_size));
    FaultPlan plan{platform::SysOp::kWrite, c.fail_at, c.fail_rest};
    {
      testing::ScopedFaultHook fault_hook(FailNth, &plan);
      AppendTarEntry(archive, Path("src") + ";f");
    }
    EXPECT_GE(plan.calls, c.fail_at);
    const std::string after = ReadWholeFile(archive);
    ASSERT_GE(after.size(), end + 1024);  // never shortened
    EXPECT_EQ(after.substr(0, end), old_entries);
    EXPECT_EQ(after.substr(end, 512), Zeros(512)) << "the archive still ends at " << end;

    // The next append lands where the failed one would have.
    AppendTarEntry(archive, Path("src") + ";g");
    const std::string again = ReadWholeFile(archive);
    EXPECT_EQ(again.substr(0, end), old_entries);
    EXPECT_EQ(NameAt(again, end), "g");
    EXPECT_EQ(again.substr(end + 512, c.source_size), Data(c.source_size));
  }
}

// Changes the source between the query of its length and the first read.
struct SourceChange {
  std::string path;
  std::int64_t new_length;  // -1: a failing read instead
  bool size_seen = false;
  bool done = false;
  bool refused = false;  // the source's share mode kept the change out (Windows)
};

platform::Fault ChangeSource(platform::SysOp op, platform::FileHandle, void* context) {
  auto* change = static_cast<SourceChange*>(context);
  if (op == platform::SysOp::kSize) change->size_seen = true;
  if (op == platform::SysOp::kRead && change->size_seen && !change->done) {
    change->done = true;
    if (change->new_length < 0) return platform::Status{platform::Error::kIo, 5};
    std::error_code error;
    fs::resize_file(change->path, static_cast<std::uintmax_t>(change->new_length), error);
    change->refused = static_cast<bool>(error);
  }
  return {};
}

TEST_F(AppendTest, CopyIsBoundedByTheHeaderSize) {
  const struct {
    const char* label;
    std::size_t length;
    std::int64_t new_length;
    std::size_t kept;  // source bytes in the entry; the rest of its length are zero
  } cases[] = {
      {"shrinks", 70000, 100, 100},
      {"grows", 70000, 200000, 70000},
      {"one chunk, shrinks", 2000, 100, 100},
      {"one chunk, grows", 2000, 5000, 2000},
      {"several copy buffers, shrinks", 600000, 300001, 300001},
      {"several copy buffers, grows", 600000, 900000, 600000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string archive = Path(std::string(c.label) + ".tar");
    const std::string source = Path("src");
    const std::string data = Data(c.length);
    WriteWholeFile(source, data);
    SourceChange change{source, c.new_length};
    testing::ScopedFaultHook fault_hook(ChangeSource, &change);
    AppendTarEntry(archive, source + ";f");
    fault_hook.Clear();

    const std::string after = ReadWholeFile(archive);
    ASSERT_EQ(after.size(), 512 + RoundUpToBlock(c.length) + 1024);
    EXPECT_EQ(SizeAt(after, 0), static_cast<std::int64_t>(c.length));
    // Where sharing is enforced for every writer, the source cannot change while
    // it is open, and the entry holds all of it.
    if (platform::BackendName() == "posix") {
      EXPECT_FALSE(change.refused);
    }
    const std::size_t kept = change.refused ? data.size() : c.kept;
    EXPECT_EQ(after.substr(512, kept), data.substr(0, kept));
    EXPECT_EQ(after.substr(512 + kept), Zeros(after.size() - 512 - kept));
  }
}

// ----- Files that cannot be opened -----

TEST_F(AppendTest, ArchiveThatCannotBeOpenedGetsNothingButTheSourceIsCreated) {
  const std::string archive = Path("missing-dir/a.tar");
  AppendTarEntry(archive, Path("new-source") + ";f");
  EXPECT_FALSE(fs::exists(archive));
  ASSERT_TRUE(fs::exists(Path("new-source")));
  EXPECT_EQ(fs::file_size(Path("new-source")), 0u);
}

TEST_F(AppendTest, SourcesThatCannotBeReadGiveEmptyEntries) {
  const std::string archive = Path("a.tar");
  WriteWholeFile(Path("held"), Data(50));
  platform::FileHandle writer;
  ASSERT_TRUE(platform::OpenFile(BytesToWide(Path("held")), platform::Access::kReadWrite,
                                 platform::Share::kReadWrite, platform::Disposition::kOpenExisting,
                                 &writer)
                  .ok());
  fs::create_directory(Path("folder"));
  const struct {
    const char* label;
    std::string line;
  } cases[] = {
      {"missing file is created", Path("created") + ";created"},
      {"missing directory", Path("no-dir/x") + ";nodir"},
      {"a directory as the source", Path("folder") + ";folder"},
      {"held open for writing", Path("held") + ";held"},
      {"empty path", ";empty"},
      {"the archive itself", archive + ";self"},
  };
  std::size_t offset = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AppendTarEntry(archive, c.line);
    const std::string after = ReadWholeFile(archive);
    ASSERT_EQ(after.size(), offset + 512 + 1024);
    EXPECT_EQ(NameAt(after, offset), ParseListEntry(c.line).entry_name);
    EXPECT_EQ(SizeAt(after, offset), 0);
    EXPECT_EQ(after.substr(offset + 512), Zeros(1024));
    offset += 512;
  }
  platform::CloseFile(writer);
  EXPECT_EQ(ReadWholeFile(Path("held")), Data(50));
  EXPECT_TRUE(fs::exists(Path("created")));
  EXPECT_EQ(fs::file_size(Path("created")), 0u);
}

// ----- Another holder of the archive -----

// hold_file in a process of its own (RunProcess, on a thread, waits for its
// end) holds `path` without sharing until Release(). The retry waits only for
// handles of other processes.
class OtherProcessHolder {
 public:
  // `share`: what the holder lets others do ("none", "r": it writes, others may read).
  OtherProcessHolder(const fs::path& dir, const std::string& path, const char16_t* share = u"none")
      : status_(dir / "holder-status.txt"), marker_(dir / "holder-marker") {
    if (!fs::exists(path)) WriteWholeFile(path, std::string_view());
    WriteWholeFile(marker_, "");
    using platform::testing::LayerPath;
    const std::u16string command = u"\"" + LayerPath(platform::testing::ToolFile("hold_file")) +
                                   u"\" \"" + LayerPath(path) + u"\" rw " + share + u" \"" +
                                   LayerPath(status_) + u"\" \"" + LayerPath(marker_) + u"\"";
    thread_ = std::thread([command] {
      std::uint32_t exit_code = 0;
      platform::RunProcess(command, &exit_code);
    });
    // Held once the child reports its open.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(status_) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(fs::exists(status_)) << "hold_file never reported";
  }
  ~OtherProcessHolder() { Release(); }
  // Tells the holder to let go and waits until its process has ended.
  void Release() {
    std::error_code error;
    fs::remove(marker_, error);
    if (thread_.joinable()) thread_.join();
  }

 private:
  fs::path status_, marker_;
  std::thread thread_;
};

platform::FileHandle HoldExclusively(const std::string& path) {
  platform::FileHandle holder;
  EXPECT_TRUE(platform::OpenFile(BytesToWide(path), platform::Access::kReadWrite,
                                 platform::Share::kNone, platform::Disposition::kOpenAlways,
                                 &holder)
                  .ok());
  return holder;
}

// Puts a retry policy in place for one test and the one before back afterwards.
class ScopedRetryPolicy {
 public:
  explicit ScopedRetryPolicy(ShareRetryPolicy policy)
      : before_(SetShareRetryPolicy(std::move(policy))) {}
  ~ScopedRetryPolicy() { SetShareRetryPolicy(std::move(before_)); }
  ScopedRetryPolicy(const ScopedRetryPolicy&) = delete;
  ScopedRetryPolicy& operator=(const ScopedRetryPolicy&) = delete;

 private:
  ShareRetryPolicy before_;
};

// A log that its writer keeps open (on Windows a sharing violation for a
// reader that keeps writers out): read with writers allowed, its whole data.
TEST_F(AppendTest, SourceAnotherProcessWritesIsCopiedWhole) {
  const std::string archive = Path("a.tar");
  WriteWholeFile(Path("log"), Data(40000));
  OtherProcessHolder holder(dir_.path(), Path("log"), u"r");
  const EntryOutcome outcome = AppendTarEntry(archive, Path("log") + ";log");
  EXPECT_TRUE(outcome.written());
  EXPECT_TRUE(outcome.source_being_written);
  EXPECT_FALSE(outcome.source_not_opened.has_value());
  const std::string after = ReadWholeFile(archive);
  EXPECT_EQ(SizeAt(after, 0), 40000);
  EXPECT_EQ(after.substr(512, 40000), Data(40000));
  holder.Release();
  EXPECT_EQ(ReadWholeFile(Path("log")), Data(40000));
}

// Lines that can name neither a file nor an entry: nothing written, nothing touched.
TEST_F(AppendTest, LinesWithANulOrANameOfSlashesTouchNothing) {
  const std::string archive = Path("a.tar");
  const struct {
    const char* label;
    std::string line;
    EntryFailure failure;
  } cases[] = {
      {"NUL in the name", Path("n1") + std::string(";a\0b", 4), EntryFailure::kNulInLine},
      {"NUL in the path", Path("n2") + std::string("\0x;name", 7), EntryFailure::kNulInLine},
      {"UTF-16 without a mark", std::string("a\0.\0t\0x\0t\0", 10), EntryFailure::kNulInLine},
      {"slash", Path("s1") + ";/", EntryFailure::kEmptyName},
      {"two slashes", Path("s2") + ";//", EntryFailure::kEmptyName},
      {"drive and slashes", Path("s3") + ";C://", EntryFailure::kEmptyName},
      {"backslashes", Path("s4") + ";\\\\\\", EntryFailure::kEmptyName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(AppendTarEntry(archive, c.line).failure, c.failure);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 0)
      << "no archive and no source created";
}

TEST_F(AppendTest, WaitsForAHolderThatLetsGo) {
  const std::string archive = Path("a.tar");
  WriteWholeFile(Path("src"), Data(10));
  OtherProcessHolder holder(dir_.path(), archive);
  // The holder lets go in the third pause, within the program's own limit.
  int failed_attempts = 0;
  ShareRetryPolicy policy;
  policy.before_pause = [&](int attempt) {
    failed_attempts = attempt;
    if (attempt == 3) holder.Release();
  };
  ScopedRetryPolicy scoped(policy);
  std::vector<ShareWait> notices;
  AppendTarEntry(archive, Path("src") + ";f", [&](const ShareWait& wait) { notices.push_back(wait); });
  EXPECT_EQ(failed_attempts, 3);
  // One notice as the wait begins, one as it ends: none per attempt.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_FALSE(notices[0].over);
  EXPECT_EQ(notices[0].attempts, 1);
  EXPECT_EQ(notices[0].status.error, platform::Error::kSharingViolation);
  EXPECT_EQ(notices[0].limit_ms, policy.limit.count());
  EXPECT_TRUE(notices[1].over);
  EXPECT_EQ(notices[1].attempts, 4);
  EXPECT_TRUE(notices[1].status.ok()) << "opened";
  EXPECT_GE(notices[1].waited_ms, notices[0].waited_ms);
  const std::string after = ReadWholeFile(archive);
  ASSERT_EQ(after.size(), 2048u);
  EXPECT_EQ(NameAt(after, 0), "f");
  EXPECT_EQ(after.substr(512, 10), Data(10));
}

TEST_F(AppendTest, GivesUpAtOnceOnAHandleOfThisProcess) {
  // As when the archive is named as the list file: waiting cannot help.
  const std::string archive = Path("a.tar");
  WriteWholeFile(archive, Entry("old", Data(3)) + Zeros(1024));
  WriteWholeFile(Path("src"), Data(10));
  platform::FileHandle holder = HoldExclusively(archive);
  int pauses = 0;
  ShareRetryPolicy policy;
  policy.before_pause = [&](int) { ++pauses; };
  ScopedRetryPolicy scoped(policy);
  int notices = 0;
  AppendTarEntry(archive, Path("src") + ";f", [&](const ShareWait&) { ++notices; });
  platform::CloseFile(holder);
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(notices, 0) << "no wait, so nothing to tell";
  EXPECT_EQ(ReadWholeFile(archive), Entry("old", Data(3)) + Zeros(1024));
}

TEST_F(AppendTest, GivesUpOnAHolderThatNeverLetsGo) {
  const std::string archive = Path("a.tar");
  WriteWholeFile(archive, Entry("old", Data(3)) + Zeros(1024));
  WriteWholeFile(Path("src"), Data(10));
  OtherProcessHolder holder(dir_.path(), archive);
  int pauses = 0;
  ShareRetryPolicy policy;
  policy.limit = std::chrono::milliseconds(100);
  policy.before_pause = [&](int) { ++pauses; };
  ScopedRetryPolicy scoped(policy);
  const auto began = std::chrono::steady_clock::now();
  std::vector<ShareWait> notices;
  AppendTarEntry(archive, Path("src") + ";f", [&](const ShareWait& wait) { notices.push_back(wait); });
  const auto waited = std::chrono::steady_clock::now() - began;
  holder.Release();
  EXPECT_GE(waited, policy.limit) << "gave up before the limit";
  EXPECT_GE(pauses, 1);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_FALSE(notices[0].over);
  EXPECT_TRUE(notices[1].over);
  EXPECT_EQ(notices[1].attempts, pauses + 1);
  EXPECT_EQ(notices[1].status.error, platform::Error::kSharingViolation) << "still held";
  EXPECT_GE(notices[1].waited_ms, policy.limit.count());
  EXPECT_EQ(ReadWholeFile(archive), Entry("old", Data(3)) + Zeros(1024));
}

// ----- Durability -----

// The writes ("W offset+size") and flushes ("F") the record seam hears of.
void RecordOps(platform::SysOp op, platform::FileHandle, std::int64_t offset, const void*,
               std::size_t size, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(
      op == platform::SysOp::kFlush ? std::string("F")
                                    : "W" + std::to_string(offset) + "+" + std::to_string(size));
}

TEST_F(AppendTest, EntryModeMakesWhatLiesBehindTheFirstHeaderBlockDurableFirst) {
  if (platform::BackendName() != "posix") GTEST_SKIP() << "only the POSIX backend records";
  const std::string long_name = "d/" + std::string(120, 'p');  // no "/" to split it at
  const std::string first = Entry("first", Data(700));
  // A writer stopped after an extended header: the new entry goes in its place.
  const std::string leftover = BuildPaxHeader(PaxEntry{long_name, true});
  const struct {
    const char* label;
    std::string archive;
    std::string entry;
    SyncMode sync;
    std::vector<std::string> ops;
  } cases[] = {
      {"plain, run", first + Zeros(1024), "f", SyncMode::kRun, {"W2048+2048", "W1536+512"}},
      {"plain, none", first + Zeros(1024), "f", SyncMode::kNone, {"W2048+2048", "W1536+512"}},
      {"plain, entry", first + Zeros(1024), "f", SyncMode::kEntry,
       {"W2048+2048", "F", "W1536+512"}},
      {"long name over a leftover header, run", first + leftover + Zeros(1024), long_name,
       SyncMode::kRun, {"W1536+512", "W3072+2048", "W2048+1024", "W1536+512"}},
      {"long name over a leftover header, entry", first + leftover + Zeros(1024), long_name,
       SyncMode::kEntry, {"W1536+512", "F", "W3072+2048", "W2048+1024", "F", "W1536+512"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string archive = Path("a.tar");
    WriteWholeFile(archive, c.archive);
    WriteWholeFile(Path("src"), Data(700, 'x'));
    std::vector<std::string> ops;
    platform::SetRecordHook(RecordOps, &ops);
    const EntryOutcome outcome = AppendTarEntry(archive, Path("src") + ";" + c.entry, {}, c.sync);
    platform::SetRecordHook(nullptr, nullptr);
    EXPECT_TRUE(outcome.written());
    EXPECT_EQ(ops, c.ops);
  }
}

TEST_F(AppendTest, FlushArchiveFlushesAnExistingArchiveAndCreatesNone) {
  if (platform::BackendName() != "posix") GTEST_SKIP() << "only the POSIX backend records";
  WriteWholeFile(Path("a.tar"), Zeros(1024));
  std::vector<std::string> ops;
  platform::SetRecordHook(RecordOps, &ops);
  const platform::Status flushed = FlushArchive(Path("a.tar"));
  const platform::Status missing = FlushArchive(Path("missing.tar"));
  platform::SetRecordHook(nullptr, nullptr);
  EXPECT_TRUE(flushed.ok());
  EXPECT_EQ(ops, std::vector<std::string>{"F"});
  EXPECT_EQ(missing.error, platform::Error::kNotFound);
  EXPECT_FALSE(fs::exists(Path("missing.tar")));
}

}  // namespace
}  // namespace zeltar

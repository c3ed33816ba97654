// Appending when system calls fail, sources change or cannot be read, lines name nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "append_fixture.h"
#include "platform/platform.h"
#include "support/scoped_state.h"
#include "support/tar_blocks.h"
#include "support/test_support.h"
#include "tar/append.h"
#include "tar/block_sizes.h"
#include "tar/header.h"
#include "tar/list_line.h"
#include "text/conversion.h"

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
  const std::string original =
      Member("first", '0', Data(700)) + Member("second", '0', Data(5)) + Zeros(1024);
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
  const std::string old_entries = Member("first", '0', Data(700)) + Member("second", '0', Data(5));
  const std::size_t end = old_entries.size();
  // Writes of a source that fits in one copy buffer (256 KiB): the data with
  // its padding and the end marker, then the header. Of 600000 bytes: the
  // buffer up to the page boundary at 262144, one whole buffer, the rest with
  // the padding and end marker, the header. On a network file system the
  // system copies file to file, in several writes.
  const struct {
    std::size_t source_size;
    int fail_at;
    bool fail_rest;
    bool network = false;
  } cases[] = {{2000, 1, false},         {2000, 2, false},         {2000, 1, true},
               {2000, 2, true},          {40000, 1, false},        {40000, 2, false},
               {600000, 1, false},       {600000, 2, false},       {600000, 3, false},
               {600000, 4, false},       {600000, 1, true},        {600000, 3, true},
               {600000, 1, false, true}, {600000, 3, false, true}, {600000, 2, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.source_size << " bytes, write " << c.fail_at << (c.fail_rest ? " on" : "")
                 << (c.network ? ", network" : ""));
    std::optional<testing::FakeStampClock> clock;
    if (c.network) clock.emplace(1, true);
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
    // Both end blocks, unless every later write failed too: then the first,
    // which the header never reached.
    const std::size_t zeros = c.fail_rest ? 512 : 1024;
    EXPECT_EQ(after.substr(end, zeros), Zeros(zeros)) << "the archive still ends at " << end;

    // The next append lands where the failed one would have.
    AppendTarEntry(archive, Path("src") + ";g");
    const std::string again = ReadWholeFile(archive);
    EXPECT_EQ(again.substr(0, end), old_entries);
    EXPECT_EQ(NameAt(again, end), "g");
    EXPECT_EQ(again.substr(end + 512, c.source_size), Data(c.source_size));
  }
}

// The take-back makes both blocks at the entry's place zero, whatever
// followed them: the file grows to reach them where it was shorter, and keeps
// its length where it was longer.
TEST_F(AppendTest, TakeBackLeavesBothEndBlocksAndNeverShortens) {
  const std::string old_entries = Member("first", '0', Data(700));
  const std::size_t end = old_entries.size();
  const struct {
    const char* label;
    std::string tail;  // what follows the old entries
    int fail_at;       // 1: the data's write, so nothing landed; 2: the header's
    std::size_t length;
  } cases[] = {
      {"nothing follows, the data fails", "", 1, end + 1024},
      {"one zero block, the data fails", Zeros(512), 1, end + 1024},
      {"the end marker, the header fails", Zeros(1024), 2, end + 512 + 2048 + 1024},
      {"zeros up to 10240 bytes, the data fails", Zeros(10240 - end), 1, 10240},
      {"nothing follows, the header fails", "", 2, end + 512 + 2048 + 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string archive = Path("a.tar");
    WriteWholeFile(archive, old_entries + c.tail);
    WriteWholeFile(Path("src"), Data(2000));
    FaultPlan plan{platform::SysOp::kWrite, c.fail_at};
    EntryOutcome outcome;
    {
      testing::ScopedFaultHook fault_hook(FailNth, &plan);
      outcome = AppendTarEntry(archive, Path("src") + ";f");
    }
    EXPECT_EQ(outcome.failure, EntryFailure::kWrite);
    const std::string after = ReadWholeFile(archive);
    EXPECT_EQ(after.size(), c.length);
    EXPECT_EQ(after.substr(0, end), old_entries);
    EXPECT_EQ(after.substr(end, 1024), Zeros(1024));
  }
}

// A flush that orders the entry and fails takes the entry back before its
// header is written, and says which flush it was.
TEST_F(AppendTest, FailingFlushTakesTheEntryBackBeforeTheHeader) {
  const std::string old_entries = Member("first", '0', Data(700));
  const std::size_t end = old_entries.size();
  const std::string long_name = "d/" + std::string(120, 'p');  // needs an extended header
  const std::string leftover = BuildPaxHeader(PaxEntry{long_name, true});
  const struct {
    const char* label;
    std::string tail;
    std::string entry;
    int fail_at;
    FlushPoint point;
  } cases[] = {
      {"plain entry", Zeros(1024), "f", 1, FlushPoint::kBeforeHeader},
      {"extended header", Zeros(1024), long_name, 1, FlushPoint::kBeforeHeader},
      {"over a leftover header, the first flush", leftover + Zeros(1024), "f", 1,
       FlushPoint::kOverLeftover},
      {"over a leftover header, the second flush", leftover + Zeros(1024), long_name, 2,
       FlushPoint::kBeforeHeader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string archive = Path("a.tar");
    WriteWholeFile(archive, old_entries + c.tail);
    WriteWholeFile(Path("src"), Data(2000));
    FaultPlan plan{platform::SysOp::kFlush, c.fail_at};
    EntryOutcome outcome;
    {
      testing::ScopedFaultHook fault_hook(FailNth, &plan);
      outcome = AppendTarEntry(archive, Path("src") + ";" + c.entry, {}, SyncMode::kEntry);
    }
    EXPECT_EQ(plan.calls, c.fail_at) << "no flush after the failed one";
    EXPECT_EQ(outcome.failure, EntryFailure::kFlush);
    EXPECT_EQ(outcome.flush_point, c.point);
    const std::string after = ReadWholeFile(archive);
    EXPECT_EQ(after.substr(0, end), old_entries);
    EXPECT_EQ(after.substr(end, 1024), Zeros(1024)) << "the header never came";

    AppendTarEntry(archive, Path("src") + ";g");
    EXPECT_EQ(NameAt(ReadWholeFile(archive), end), "g");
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
  // On a network file system a large source is copied file to file inside
  // the system, elsewhere through the pipe or the buffer.
  for (const bool network : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (network ? ", network" : ""));
      std::optional<testing::FakeStampClock> clock;
      if (network) clock.emplace(1, true);
      const std::string archive = Path(std::string(c.label) + (network ? "-n" : "") + ".tar");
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
      // Where sharing is enforced for every writer, the source cannot change
      // while it is open, and the entry holds all of it.
      if (platform::BackendName() == "posix") {
        EXPECT_FALSE(change.refused);
      }
      const std::size_t kept = change.refused ? data.size() : c.kept;
      EXPECT_EQ(after.substr(512, kept), data.substr(0, kept));
      EXPECT_EQ(after.substr(512 + kept), Zeros(after.size() - 512 - kept));
    }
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
    EXPECT_EQ(NameAt(after, offset), TakeListEntryApart(c.line).entry_name());
    EXPECT_EQ(SizeAt(after, offset), 0);
    EXPECT_EQ(after.substr(offset + 512), Zeros(1024));
    offset += 512;
  }
  platform::CloseFile(writer);
  EXPECT_EQ(ReadWholeFile(Path("held")), Data(50));
  EXPECT_TRUE(fs::exists(Path("created")));
  EXPECT_EQ(fs::file_size(Path("created")), 0u);
}

}  // namespace
}  // namespace zeltar

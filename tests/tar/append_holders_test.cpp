// Appending while another handle holds the archive or a source; the flushes of each mode.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "append_fixture.h"
#include "platform/platform.h"
#include "platform/platform_test_util.h"
#include "support/scoped_state.h"
#include "support/tar_blocks.h"
#include "support/test_support.h"
#include "tar/append.h"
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

// ----- Another holder of the archive -----

// A file as hold_file holds it: its path, access and sharing as the tool takes them.
struct HeldFile {
  std::string path;
  std::u16string access = u"rw";
  std::u16string share = u"none";
};

// hold_file in a process of its own (RunProcess, on a thread, waits for its
// end) holds each file as it is told until Release(). The retry waits only
// for handles of other processes.
class OtherProcessHolder {
 public:
  // `share`: what the holder lets others do ("none", "r": it writes, others may read).
  OtherProcessHolder(const fs::path& dir, const std::string& path, const char16_t* share = u"none")
      : OtherProcessHolder(dir, std::vector<HeldFile>{{path, u"rw", share}}) {}
  OtherProcessHolder(const fs::path& dir, const std::vector<HeldFile>& files)
      : status_(dir / "holder-status.txt"), marker_(dir / "holder-marker") {
    WriteWholeFile(marker_, "");
    using platform::testing::LayerPath;
    const auto triple = [](const HeldFile& file) {
      if (!fs::exists(file.path)) WriteWholeFile(file.path, std::string_view());
      return u"\"" + LayerPath(file.path) + u"\" " + file.access + u" " + file.share;
    };
    std::u16string command = u"\"" + LayerPath(platform::testing::ToolFile("hold_file")) +
                             u"\" " + triple(files.front()) + u" \"" + LayerPath(status_) +
                             u"\" \"" + LayerPath(marker_) + u"\"";
    for (std::size_t i = 1; i < files.size(); ++i) command += u" " + triple(files[i]);
    thread_ = std::thread([command] {
      std::uint32_t exit_code = 0;
      EXPECT_TRUE(platform::RunProcess(command, &exit_code).ok());
    });
    // Held once the child reports its opens.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(status_) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(fs::exists(status_)) << "hold_file never reported";
  }
  ~OtherProcessHolder() { Release(); }
  // The holder's report: "ok" or "error N" for each file, in order.
  std::string Report() const { return ReadWholeFile(status_.string()); }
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

// Every access a program may hold a source with (read, write, delete) and
// every sharing it may give: the source is read whole wherever the holder
// lets others read, delete access (Python's NamedTemporaryFile) included, and
// is the designed empty entry only where it does not. The source is never
// changed.
TEST_F(AppendTest, SourceHeldWithAnyAccessIsReadWhereItsSharingAllowsReading) {
  if (platform::BackendName() != "win32") GTEST_SKIP() << "POSIX has no delete access or sharing";
  const std::u16string accesses[] = {u"r", u"w", u"d", u"rw", u"rd", u"wd", u"rwd"};
  const std::u16string sharings[] = {u"none", u"r", u"w", u"d", u"rw", u"rd", u"wd", u"rwd"};
  std::vector<HeldFile> files;
  for (const std::u16string& access : accesses) {
    for (const std::u16string& share : sharings) {
      const std::string name = "held-" + std::string(access.begin(), access.end()) + "-" +
                               std::string(share.begin(), share.end());
      WriteWholeFile(Path(name), Data(3000));
      files.push_back({Path(name), access, share});
    }
  }
  const std::string archive = Path("a.tar");
  WriteWholeFile(archive, Zeros(1024));
  OtherProcessHolder holder(dir_.path(), files);
  std::string report = holder.Report();
  std::erase(report, '\r');  // the holder's text stream ends its lines in CR LF on Windows
  std::string all_ok;
  for (std::size_t i = 0; i < files.size(); ++i) all_ok += "ok\n";
  ASSERT_EQ(report, all_ok);
  // Each pair that does not give what it should, with what it gave instead.
  std::vector<std::string> wrong;
  int read_whole = 0;
  for (const HeldFile& file : files) {
    const std::string name = fs::path(file.path).filename().string();
    const bool shares_read = file.share.find(u'r') != std::u16string::npos;
    const std::int64_t offset = static_cast<std::int64_t>(fs::file_size(archive)) - 1024;
    const EntryOutcome outcome = AppendTarEntry(archive, file.path + ";" + name);
    const std::string after = ReadWholeFile(archive);
    const std::int64_t size = SizeAt(after, offset);
    const bool whole = size == 3000 && after.compare(offset + 512, 3000, Data(3000)) == 0;
    read_whole += whole ? 1 : 0;
    // A reader-only holder refuses nobody who lets others read.
    const bool as_expected =
        outcome.written() && NameAt(after, offset) == name && whole == shares_read &&
        (shares_read || size == 0) && outcome.source_not_opened.has_value() == !shares_read &&
        outcome.source_being_written == (shares_read && file.access != u"r");
    if (!as_expected) wrong.push_back(name + ": size " + std::to_string(size));
  }
  EXPECT_EQ(wrong, std::vector<std::string>{});
  EXPECT_EQ(read_whole, 7 * 4);
  holder.Release();
  for (const HeldFile& file : files) EXPECT_EQ(ReadWholeFile(file.path), Data(3000)) << file.path;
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
  std::vector<ShareWait> notices;
  AppendTarEntry(
      archive, Path("src") + ";f", [&](const ShareWait& wait) { notices.push_back(wait); },
      SyncMode::kRun, policy);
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
  WriteWholeFile(archive, Member("old", '0', Data(3)) + Zeros(1024));
  WriteWholeFile(Path("src"), Data(10));
  platform::FileHandle holder = HoldExclusively(archive);
  int pauses = 0;
  ShareRetryPolicy policy;
  policy.before_pause = [&](int) { ++pauses; };
  int notices = 0;
  AppendTarEntry(
      archive, Path("src") + ";f", [&](const ShareWait&) { ++notices; }, SyncMode::kRun, policy);
  platform::CloseFile(holder);
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(notices, 0) << "no wait, so nothing to tell";
  EXPECT_EQ(ReadWholeFile(archive), Member("old", '0', Data(3)) + Zeros(1024));
}

TEST_F(AppendTest, GivesUpOnAHolderThatNeverLetsGo) {
  const std::string archive = Path("a.tar");
  WriteWholeFile(archive, Member("old", '0', Data(3)) + Zeros(1024));
  WriteWholeFile(Path("src"), Data(10));
  OtherProcessHolder holder(dir_.path(), archive);
  int pauses = 0;
  ShareRetryPolicy policy;
  policy.limit = std::chrono::milliseconds(100);
  policy.before_pause = [&](int) { ++pauses; };
  const auto began = std::chrono::steady_clock::now();
  std::vector<ShareWait> notices;
  AppendTarEntry(
      archive, Path("src") + ";f", [&](const ShareWait& wait) { notices.push_back(wait); },
      SyncMode::kRun, policy);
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
  EXPECT_EQ(ReadWholeFile(archive), Member("old", '0', Data(3)) + Zeros(1024));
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
  const std::string first = Member("first", '0', Data(700));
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
      {"plain, entry",
       first + Zeros(1024),
       "f",
       SyncMode::kEntry,
       {"W2048+2048", "F", "W1536+512"}},
      {"long name over a leftover header, run",
       first + leftover + Zeros(1024),
       long_name,
       SyncMode::kRun,
       {"W1536+512", "W3072+2048", "W2048+1024", "W1536+512"}},
      {"long name over a leftover header, entry",
       first + leftover + Zeros(1024),
       long_name,
       SyncMode::kEntry,
       {"W1536+512", "F", "W3072+2048", "W2048+1024", "F", "W1536+512"}},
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

// Every copy of a large source gives the same archive. The pipe copies where
// the source's times prove any change; the buffer where they cannot, with the
// pipe and the buffer following one fill plan (the same writes at the same
// offsets). On a network file system the system copies file to file; refused
// there before anything moved, in each way a system refuses it, the buffer
// copies instead and makes the buffer's writes. Every copy makes its data
// durable before the header comes.
TEST_F(AppendTest, EveryCopyOfALargeSourceMakesTheSameArchive) {
  if (platform::BackendName() != "posix") GTEST_SKIP() << "only the POSIX backend records";
  const struct {
    const char* label;
    bool proven;   // the source's times prove any change
    bool network;  // on a network file system
    int refusal;   // the errno the copy from file to file is refused with; 0: none
    bool buffer;   // it makes the buffer's writes
  } cases[] = {
      {"buffer", false, false, 0, true},
      {"pipe", true, false, 0, true},
      {"network, copied inside the system", false, true, 0, false},
      {"network, EXDEV", false, true, EXDEV, true},
      {"network, EINVAL", false, true, EINVAL, true},
      {"network, ENOSYS", false, true, ENOSYS, true},
      {"network, EOPNOTSUPP", false, true, EOPNOTSUPP, true},
  };
  const std::string data = Data(600001, 'p');
  WriteWholeFile(Path("src"), data);
  std::vector<std::string> buffer_ops;
  std::string buffer_archive;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::FakeStampClock clock(1, c.network);
    clock.StampChangesNow();
    clock.SetAfterTimes(c.proven ? 10 * testing::FakeStampClock::kSecond : 0);
    const std::string archive = Path("a.tar");
    WriteWholeFile(archive, Member("old", '0', Data(100)) + Zeros(1024));
    testing::RefusedFirstRead refusal;
    refusal.native = c.refusal;
    std::vector<std::string> ops;
    {
      testing::ScopedFaultHook hook(c.refusal != 0 ? testing::RefusedFirstRead::Hook : nullptr,
                                    &refusal);
      platform::SetRecordHook(RecordOps, &ops);
      const EntryOutcome outcome = AppendTarEntry(archive, Path("src") + ";big");
      platform::SetRecordHook(nullptr, nullptr);
      EXPECT_TRUE(outcome.written());
    }
    EXPECT_EQ(refusal.refused, c.refusal != 0);
    ASSERT_GE(ops.size(), 4u) << "the data in several writes, then the header";
    EXPECT_EQ(ops[ops.size() - 2], "F");
    EXPECT_EQ(ops.back(), "W1024+512");
    // The header's time and checksum aside, every byte is the buffer's.
    std::string bytes = ReadWholeFile(archive);
    EXPECT_EQ(bytes.substr(1024 + 512, data.size()), data);
    bytes.replace(1024 + 136, 20, 20, ' ');
    if (buffer_ops.empty()) {
      buffer_ops = ops;
      buffer_archive = bytes;
      continue;
    }
    EXPECT_EQ(bytes, buffer_archive);
    if (c.buffer) {
      EXPECT_EQ(ops, buffer_ops);
    } else {
      EXPECT_NE(ops, buffer_ops) << "copied another way";
    }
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

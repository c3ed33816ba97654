// File stamps: the first stamp of a new handle shows every change made until it was let in.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"
#include "platform_test_util.h"
#include "support/scoped_state.h"
#include "support/test_support.h"

namespace zeltar::platform {
namespace {

namespace fs = std::filesystem;
using testing::Wide;

// Opens an existing file for reading, shared with readers and writers.
bool OpenToRead(const fs::path& name, FileHandle* file) {
  return OpenFile(Wide(name), Access::kRead, Share::kReadWrite, Disposition::kOpenExisting, file)
      .ok();
}

FileStamp StampOf(FileHandle file) {
  FileStamp stamp;
  EXPECT_TRUE(QueryFileStamp(file, &stamp).ok());
  return stamp;
}

// A writer that does not use the layer changes the file at the open's last
// step before the handle is let in: its share check (POSIX: each share-mode
// lock call; Win32, whose check is part of the open: the open itself).
struct ChangeDuringOpen {
  fs::path name;
  const char* new_content = nullptr;  // null: no change
  int changes = 0;
};

Fault ChangeAtShareCheck(SysOp op, FileHandle, void* context) {
  auto* change = static_cast<ChangeDuringOpen*>(context);
  const SysOp last_step = BackendName() == "posix" ? SysOp::kLock : SysOp::kOpen;
  if (op == last_step && change->new_content != nullptr) {
    std::ofstream out(change->name, std::ios::binary | std::ios::trunc);
    out << change->new_content;
    ++change->changes;
  }
  return {};
}

// Changes made until the share check of the open: the first stamp shows
// them, and equals the one asked right after.
TEST(FileStampTest, FirstStampShowsChangesMadeUntilTheShareCheck) {
  const struct {
    const char* label;
    const char* new_content;  // null: no change
    bool same_length;
  } cases[] = {
      {"unchanged", nullptr, true},
      {"rewritten in place", "uvwxyz", true},
      {"grown", "abcdefghij", false},
      {"emptied", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ::zeltar::testing::ScratchDir dir;
    const fs::path name = dir.path() / "f.bin";
    ::zeltar::testing::WriteWholeFile(name, "abcdef");

    FileHandle file;
    ASSERT_TRUE(OpenToRead(name, &file));
    const FileStamp before = StampOf(file);
    CloseFile(file);

    ChangeDuringOpen change{name, c.new_content};
    {
      ::zeltar::testing::ScopedFaultHook hook(ChangeAtShareCheck, &change);
      ASSERT_TRUE(OpenToRead(name, &file));
    }
    EXPECT_EQ(change.changes > 0, c.new_content != nullptr);
    const FileStamp first = StampOf(file);
    const FileStamp again = StampOf(file);
    CloseFile(file);

    EXPECT_EQ(first, again);
    EXPECT_EQ(first.size, static_cast<std::int64_t>(fs::file_size(name)));
    if (c.new_content == nullptr) {
      EXPECT_EQ(first, before);
    } else if (!c.same_length || before.proves_changes) {
      // A rewrite of the same length is told where the stamp before it proves
      // changes (watched, multigrain, or times old enough): within a tick of
      // a coarse clock it may keep every time as it was.
      EXPECT_NE(first, before);
    }
  }
}

// The first stamp shows the open's look, and its proof goes by the clock read
// before that look: times too recent then prove nothing, however late the
// stamp is asked (a change right after the look may have kept them).
TEST(FileStampTest, FirstStampIsProvedByTheClockOfTheOpensLook) {
  if (BackendName() != "posix") GTEST_SKIP() << "the Win32 stamp looks at the file when asked";
  ::zeltar::testing::ScratchDir dir;
  const fs::path name = dir.path() / "f.bin";
  ::zeltar::testing::WriteWholeFile(name, "abcdef");
  ::zeltar::testing::FakeStampClock clock(::zeltar::testing::FakeStampClock::kSecond);
  clock.StampChangesNow();
  const struct {
    const char* label;
    std::int64_t look_after_times;  // the clock at the open, after the file's times
    bool proves;
  } cases[] = {
      {"looked at within the grain", clock.grain() / 2, false},
      {"looked at a grain and a tick later", clock.grain() + 2 * clock.Tick(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    clock.SetAfterTimes(c.look_after_times);
    FileHandle file;
    ASSERT_TRUE(OpenToRead(name, &file));
    clock.Advance(5 * clock.grain());
    const FileStamp first = StampOf(file);
    CloseFile(file);
    EXPECT_EQ(first.proves_changes, c.proves);
  }
}

// The same where the file is watched from its first stamp, as a file
// the run stamps often is: the stamps prove changes, a rewrite of the same
// length included.
TEST(FileStampTest, WatchedFileShowsARewriteOfTheSameLength) {
  SetStampGuard(StampGuard::kWatch);
  ::zeltar::testing::ScratchDir dir;
  const fs::path name = dir.path() / "f.bin";
  ::zeltar::testing::WriteWholeFile(name, "abcdef");
  FileHandle file;
  ASSERT_TRUE(OpenToRead(name, &file));
  const FileStamp before = StampOf(file);
  CloseFile(file);
  ASSERT_TRUE(OpenToRead(name, &file));
  std::ofstream(name, std::ios::binary | std::ios::trunc) << "uvwxyz";
  const FileStamp first = StampOf(file);
  CloseFile(file);
  SetStampGuard(StampGuard::kAuto);
  EXPECT_TRUE(before.proves_changes);
  EXPECT_NE(first, before);
}

// The inotify watches of this process, as /proc/self/fdinfo shows them.
int InotifyWatches() {
  int watches = 0;
  std::error_code error;
  for (fs::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    std::error_code link_error;
    if (fs::read_symlink(it->path(), link_error).string() != "anon_inode:inotify") continue;
    std::ifstream info(fs::path("/proc/self/fdinfo") / it->path().filename());
    for (std::string line; std::getline(info, line);) watches += line.starts_with("inotify wd:");
  }
  return watches;
}

// A file stamped often while its times prove nothing is watched; the end of
// the entries ends that watch, and the next few stamps set none again.
TEST(FileStampTest, EndOfEntriesLeavesNoWatch) {
  if (BackendName() != "posix") GTEST_SKIP() << "only the POSIX backend watches files";
  ::zeltar::testing::ScratchDir dir;
  const fs::path name = dir.path() / "f.bin";
  ::zeltar::testing::WriteWholeFile(name, "abcdef");
  ::zeltar::testing::FakeStampClock clock(::zeltar::testing::FakeStampClock::kSecond);
  FileHandle file;
  ASSERT_TRUE(OpenToRead(name, &file));
  const int before = InotifyWatches();
  for (int stamp = 0; stamp < 8; ++stamp) StampOf(file);
  EXPECT_EQ(InotifyWatches(), before + 1);
  EndChangeWatches();
  EXPECT_EQ(InotifyWatches(), before);
  for (int stamp = 0; stamp < 7; ++stamp) StampOf(file);
  EXPECT_EQ(InotifyWatches(), before);
  CloseFile(file);
}

// A program that ignores the layer rewrites the file in place with the very
// same bytes after every one of our own writes and stamps (from which the
// device's grain is judged): the next stamp shows it wherever ours proves
// changes, whether the stamps guard alone or the watch does, and soon every
// stamp of ours does.
TEST(FileStampTest, RewriteOfTheSameBytesAfterOurStampShows) {
  for (StampGuard guard : {StampGuard::kAuto, StampGuard::kWatch}) {
    SCOPED_TRACE(guard == StampGuard::kAuto ? "program's guard" : "watch");
    SetStampGuard(guard);
    ::zeltar::testing::ScratchDir dir;
    const fs::path name = dir.path() / "f.bin";
    ::zeltar::testing::WriteWholeFile(name, "abcdef");
    FileStamp ours;
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(round);
      FileHandle file;
      ASSERT_TRUE(
          OpenFile(Wide(name), Access::kReadWrite, Share::kRead, Disposition::kOpenExisting, &file)
              .ok());
      // A stamp without proof may keep its times through the rewrite.
      if (round > 0 && ours.proves_changes) {
        EXPECT_NE(StampOf(file), ours);
      }
      std::size_t written = 0;
      ASSERT_TRUE(WriteFileAt(file, 0, "abcdef", 6, &written).ok());
      ours = StampOf(file);
      CloseFile(file);
      std::fstream out(name, std::ios::in | std::ios::out | std::ios::binary);
      out.write("abcdef", 6);
    }
    // By then the device's grain is known, or the watch guards the file.
    EXPECT_TRUE(ours.proves_changes);
  }
  SetStampGuard(StampGuard::kAuto);
}

// A file stamped again and again while its times prove nothing (here they
// never lie a tick behind the clock) is watched from its eighth such stamp
// on: its stamps then prove changes, and a rewrite of the same length that
// leaves every time as it was is seen.
TEST(FileStampTest, FileStampedOftenWithoutProofIsWatched) {
  ::zeltar::testing::ScratchDir dir;
  const fs::path name = dir.path() / "f.bin";
  ::zeltar::testing::WriteWholeFile(name, "abcdef");
  ::zeltar::testing::FakeStampClock clock(1);
  clock.StampChangesNow();
  FileHandle file;
  ASSERT_TRUE(OpenToRead(name, &file));
  FileStamp times;
  ASSERT_TRUE(QueryFileTimes(file, &times).ok());
  EXPECT_FALSE(times.proves_changes);
  FileStamp stamps[8];
  for (FileStamp& stamp : stamps) stamp = StampOf(file);
  EXPECT_TRUE(stamps[7].proves_changes);
  EXPECT_EQ(StampOf(file), stamps[7]);
  std::fstream(name, std::ios::in | std::ios::out | std::ios::binary) << "uvwxyz";
  EXPECT_NE(StampOf(file), stamps[7]);
  CloseFile(file);
}

// The end of the entries ends the watch of a file stamped often: its stamps
// prove nothing again, and only the eighth such stamp from then on sets a
// new watch.
TEST(FileStampTest, EndOfEntriesEndsTheWatchOfAFileStampedOften) {
  ::zeltar::testing::ScratchDir dir;
  const fs::path name = dir.path() / "f.bin";
  ::zeltar::testing::WriteWholeFile(name, "abcdef");
  ::zeltar::testing::FakeStampClock clock(1);
  clock.StampChangesNow();
  FileHandle file;
  ASSERT_TRUE(OpenToRead(name, &file));
  for (int stamp = 0; stamp < 8; ++stamp) StampOf(file);
  EXPECT_TRUE(StampOf(file).proves_changes);
  EndChangeWatches();
  for (int stamp = 0; stamp < 7; ++stamp) EXPECT_FALSE(StampOf(file).proves_changes) << stamp;
  EXPECT_TRUE(StampOf(file).proves_changes);
  CloseFile(file);
}

// The system's clock advances in ticks, and a change gets a time of that
// clock whatever the file system keeps (NTFS keeps 100 ns): a file written
// just now proves nothing by its times until a tick (16 ms) has passed. A
// file's time may lag the clock read before its write by a tick of the
// clock that stamped it (up to 10 ms where Wine runs on Linux), so only a
// look within 5 ms of that read tells; one held up longer is taken again.
// The times alone: a watch may prove what they do not.
TEST(FileStampTest, TimesWithinATickOfTheClockProveNothing) {
  if (BackendName() != "win32") {
    GTEST_SKIP() << "POSIX file systems may stamp a change after a look finely";
  }
  constexpr auto kConclusive = std::chrono::milliseconds(5);
  int conclusive = 0;
  for (int attempt = 0; attempt < 50 && conclusive < 5; ++attempt) {
    ::zeltar::testing::ScratchDir dir;
    const fs::path name = dir.path() / "f.bin";
    const auto written = std::chrono::system_clock::now();
    ::zeltar::testing::WriteWholeFile(name, "abcdef");
    FileHandle file;
    ASSERT_TRUE(OpenToRead(name, &file));
    FileStamp times;
    ASSERT_TRUE(QueryFileTimes(file, &times).ok());
    CloseFile(file);
    if (std::chrono::system_clock::now() - written >= kConclusive) continue;
    ++conclusive;
    EXPECT_FALSE(times.proves_changes);
  }
  if (conclusive == 0) GTEST_SKIP() << "every look was held up past " << kConclusive.count() << " ms";
}

}  // namespace
}  // namespace zeltar::platform

// File stamps: the first stamp of a new handle is the file's state when it is asked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"
#include "platform_test_util.h"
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

// Changes made between the open and the first stamp, by a writer that does not
// use the layer: the stamp shows them, and equals the one asked right after.
TEST(FileStampTest, FirstStampAfterOpenShowsChangesMadeSinceTheOpen) {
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

    ASSERT_TRUE(OpenToRead(name, &file));
    if (c.new_content != nullptr) {
      std::ofstream out(name, std::ios::binary | std::ios::trunc);
      out << c.new_content;
    }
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

// The same where the file is watched from its first stamp (POSIX), as a file
// the run stamps often is: the stamps prove changes, a rewrite of the same
// length included.
TEST(FileStampTest, WatchedFileShowsARewriteOfTheSameLength) {
  if (BackendName() != "posix") GTEST_SKIP() << "only the POSIX backend watches files";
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

// A program that ignores the layer rewrites the file in place with the very
// same bytes after every one of our own writes and stamps (from which the
// device's grain is judged): the next stamp shows it wherever ours proves
// changes, whether the stamps guard alone or the watch does, and soon every
// stamp of ours does.
TEST(FileStampTest, RewriteOfTheSameBytesAfterOurStampShows) {
  if (BackendName() != "posix") {
    GTEST_SKIP() << "a rewrite of the same length is told by a change count only";
  }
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

}  // namespace
}  // namespace zeltar::platform

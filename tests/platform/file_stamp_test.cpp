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
    ASSERT_TRUE(
        OpenFile(Wide(name), Access::kRead, Share::kReadWrite, Disposition::kOpenExisting, &file)
            .ok());
    const FileStamp before = StampOf(file);
    CloseFile(file);

    ASSERT_TRUE(
        OpenFile(Wide(name), Access::kRead, Share::kReadWrite, Disposition::kOpenExisting, &file)
            .ok());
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
    } else if (!c.same_length || BackendName() == "posix") {
      // A rewrite of the same length is told by the change count (POSIX) or
      // the change time, which coarse clocks may leave alone.
      EXPECT_NE(first, before);
    }
  }
}

// A program that ignores the layer rewrites the file in place with the very
// same bytes after every one of our own writes and stamps (from which the
// device's grain is judged): the next stamp always shows it, whether the
// stamps guard alone or the watch does.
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
      if (round > 0) {
        EXPECT_NE(StampOf(file), ours);
      }
      std::size_t written = 0;
      ASSERT_TRUE(WriteFileAt(file, 0, "abcdef", 6, &written).ok());
      ours = StampOf(file);
      CloseFile(file);
      std::fstream out(name, std::ios::in | std::ios::out | std::ios::binary);
      out.write("abcdef", 6);
    }
  }
  SetStampGuard(StampGuard::kAuto);
}

}  // namespace
}  // namespace zeltar::platform

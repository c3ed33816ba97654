// A large archive is scanned from 0 once per run, also where the stamps of a
// file just written prove nothing by their times (a coarse file system), and
// a run of many small entries does not scan it from 0 for each of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "support/scoped_state.h"
#include "support/test_support.h"
#include "tar/append.h"
#include "tar/header.h"

namespace zeltar {
namespace {

namespace fs = std::filesystem;

platform::Fault CountReads(platform::SysOp op, platform::FileHandle, void* context) {
  if (op == platform::SysOp::kRead) ++*static_cast<int*>(context);
  return {};
}

// Reads of one append of a directory entry, which has no source: two for a
// scan from 0 over the archive below (its one header, then its end), one
// from the remembered end.
int ReadsOfAppend(const std::string& archive, const std::string& name) {
  int reads = 0;
  testing::ScopedFaultHook hook(CountReads, &reads);
  EXPECT_TRUE(AppendTarEntry(archive, "unused;" + name, {}, SyncMode::kNone).placed);
  return reads;
}

TEST(ScanLargeArchiveTest, OnlyTheFirstEntryOfARunScansFromTheStart) {
  testing::ScratchDir dir;
  const std::string archive = dir.File("big.tar");
  // One entry of 64 MiB, its data a hole, and the end marker behind it.
  constexpr std::int64_t kData = std::int64_t{64} << 20;
  const TarHeader header = BuildTarHeader("big.bin", false, kData, 0);
  testing::WriteWholeFile(archive, std::string(header.data(), header.size()));
  fs::resize_file(archive, static_cast<std::uintmax_t>(512 + kData + 1024));
  // Times that never lie far enough behind the clock to prove a change.
  testing::FakeStampClock clock(1);

  EXPECT_EQ(ReadsOfAppend(archive, "d1/"), 2);
  for (const char* name : {"d2/", "d3/", "d4/"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadsOfAppend(archive, name), 1);
  }
}

// A fast run under the system's own clock: each append follows our own write
// of a moment before, whose times prove nothing for a grain and a tick. The
// archive is watched once it has been stamped so a few times: from then on
// each append reads one block, where a scan from 0 reads one more header for
// each entry before it.
TEST(ScanLargeArchiveTest, FastRunReadsAboutOneBlockPerEntry) {
  testing::ScratchDir dir;
  const std::string archive = dir.File("many.tar");
  constexpr int kEntries = 100;
  int reads = 0;
  for (int n = 0; n < kEntries; ++n) reads += ReadsOfAppend(archive, "d" + std::to_string(n) + "/");
  EXPECT_LE(reads, kEntries + 20);
}

}  // namespace
}  // namespace zeltar

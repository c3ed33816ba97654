// A large archive is scanned from 0 once per run, also where the stamps of a
// file just written prove nothing by their times (a coarse file system).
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
  if (platform::BackendName() != "posix") {
    GTEST_SKIP() << "only the POSIX backend can watch a file whose times prove nothing";
  }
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

}  // namespace
}  // namespace zeltar

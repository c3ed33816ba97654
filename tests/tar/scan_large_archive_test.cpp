// A large archive is scanned from 0 once per run, also where the stamps of a
// file just written prove nothing by their times (a coarse file system), and
// a run of many small entries does not scan it from 0 for each of them; where
// the device stamps multigrain, without a watch.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.h"
#include "support/scoped_state.h"
#include "support/test_support.h"
#include "tar/append.h"
#include "tar/append_reads.h"
#include "tar/block_sizes.h"
#include "tar/header.h"

namespace zeltar {
namespace {

namespace fs = std::filesystem;

// Reads of one append of a directory entry, without flushes.
int ReadsOfAppend(const std::string& archive, const std::string& name) {
  return testing::ReadsOfAppend(archive, name, SyncMode::kNone);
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
// each entry before it. Also natively on a file system with coarse stamps
// when ZELTAR_COARSE_DIR names a folder on one (tests/tar/test_coarse_stamps.py
// mounts such a file system), where our own times prove nothing for seconds.
TEST(ScanLargeArchiveTest, FastRunReadsAboutOneBlockPerEntry) {
  std::vector<fs::path> places = {fs::temp_directory_path()};
  if (const char* coarse = std::getenv("ZELTAR_COARSE_DIR")) places.emplace_back(coarse);
  for (const fs::path& place : places) {
    SCOPED_TRACE(place.string());
    const fs::path dir = place / ("zeltar-fast-run-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    constexpr int kEntries = 100;
    int reads = 0;
    for (int n = 0; n < kEntries; ++n) {
      reads += ReadsOfAppend((dir / "many.tar").string(), "d" + std::to_string(n) + "/");
    }
    fs::remove_all(dir);
    EXPECT_LE(reads, kEntries + 20);
  }
}

// Whether a change made right after a look at a file in `dir` gets a change
// time of its own, finer than any clock tick (the kernel stamps the device
// multigrain): a file written with a look before and after each write, a
// step between 0 and 900 us shows it, a step of 0 shows coarse stamps.
bool StampsFinelyAfterALook(const std::string& dir) {
  const std::string probe = dir + "/probe";
  testing::WriteWholeFile(probe, "");
  platform::FileHandle file;
  if (!platform::OpenFile(std::u16string(probe.begin(), probe.end()),
                          platform::Access::kReadWrite, platform::Share::kRead,
                          platform::Disposition::kOpenExisting, &file)
           .ok()) {
    return false;
  }
  int fine = 0;
  bool coarse = false;
  for (int round = 0; round < 8 && fine < 2 && !coarse; ++round) {
    platform::FileStamp before;
    platform::FileStamp after;
    std::size_t written = 0;
    if (!platform::QueryFileTimes(file, &before).ok() ||
        !platform::WriteFileAt(file, round, "x", 1, &written).ok() ||
        !platform::QueryFileTimes(file, &after).ok()) {
      break;
    }
    const std::int64_t step = after.changed - before.changed;
    if (step == 0) coarse = true;
    if (step > 0 && step < 900000) ++fine;
  }
  platform::CloseFile(file);
  fs::remove(probe);
  return fine >= 2 && !coarse;
}

// An archive just written: one entry of `data` bytes whose data is a hole,
// and the end marker behind it.
void WriteHoleArchive(const std::string& archive, std::int64_t data) {
  const TarHeader header = BuildTarHeader("big.bin", false, data, 0);
  testing::WriteWholeFile(archive, std::string(header.data(), header.size()));
  fs::resize_file(archive, static_cast<std::uintmax_t>(512 + RoundUpToBlock(data) + 1024));
}

// The number of the inode of `path`, as the stamps give it.
std::uint64_t InodeOf(const std::string& path) {
  platform::FileHandle file;
  platform::FileStamp stamp;
  EXPECT_TRUE(platform::OpenFile(std::u16string(path.begin(), path.end()), platform::Access::kRead,
                                 platform::Share::kReadWrite, platform::Disposition::kOpenExisting,
                                 &file)
                  .ok());
  EXPECT_TRUE(platform::QueryFileTimes(file, &stamp).ok());
  platform::CloseFile(file);
  return stamp.file;
}

// How many inotify watches of this process are on the inode `inode`: the
// lines "inotify wd:N ino:HEX ..." of its descriptors' fdinfo.
int WatchesOn(std::uint64_t inode) {
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, " ino:%llx ", static_cast<unsigned long long>(inode));
  int watches = 0;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fdinfo", error)) {
    std::ifstream info(entry.path());
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("inotify wd:", 0) == 0 && line.find(wanted) != std::string::npos) ++watches;
    }
  }
  EXPECT_FALSE(error) << "no /proc/self/fdinfo: " << error.message();
  return watches;
}

// Why these tests cannot run here: empty where the device of the scratch
// folder stamps multigrain.
std::string WhyNotFinelyStamped(const testing::ScratchDir& dir) {
  if (platform::BackendName() != "posix") {
    return "only the POSIX backend tells a device that stamps multigrain";
  }
  if (!StampsFinelyAfterALook(dir.path().string())) {
    return "the file system here gives no change time finer than a clock tick";
  }
  return "";
}

// On a device that stamps multigrain, the stamps of an archive just written
// prove a change from the first entry's end on: the run learns that the
// device does before that end is remembered, not from the pace of its own
// entries, which each rescan of a large archive slows. (Each test is the
// first of its process to meet the device when CTest runs it.)
TEST(ScanLargeArchiveTest, JustWrittenArchiveOnAFinelyStampedDeviceIsScannedOnce) {
  testing::ScratchDir dir;
  if (const std::string why = WhyNotFinelyStamped(dir); !why.empty()) GTEST_SKIP() << why;
  const std::string archive = dir.File("big.tar");
  WriteHoleArchive(archive, std::int64_t{16} << 20);
  EXPECT_EQ(ReadsOfAppend(archive, "d1/"), 2);
  for (const char* name : {"d2/", "d3/", "d4/"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadsOfAppend(archive, name), 1);
  }
}

// An archive large enough to be watched from its first stamp needs no watch
// where the device stamps multigrain: a watch costs the run a wait at its end
// for as long as it stands.
TEST(ScanLargeArchiveTest, LargeArchiveOnAFinelyStampedDeviceIsNotWatched) {
  testing::ScratchDir dir;
  if (const std::string why = WhyNotFinelyStamped(dir); !why.empty()) GTEST_SKIP() << why;
  const std::string archive = dir.File("big.tar");
  WriteHoleArchive(archive, std::int64_t{64} << 20);
  const std::uint64_t inode = InodeOf(archive);
  EXPECT_EQ(ReadsOfAppend(archive, "d1/"), 2);
  EXPECT_EQ(WatchesOn(inode), 0);
  EXPECT_EQ(ReadsOfAppend(archive, "d2/"), 1);
  EXPECT_EQ(WatchesOn(inode), 0);
}

}  // namespace
}  // namespace zeltar

// The remembered archive end: the next entry lands where a scan from scratch of
// the archive, as it is at that moment, puts it, whatever changed in between.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <tuple>

#include "platform/platform.h"
#include "support/fresh_scan.h"
#include "support/tar_blocks.h"
#include "support/scoped_state.h"
#include "support/test_support.h"
#include "tar/append.h"
#include "tar/append_reads.h"
#include "tar/archive_end.h"
#include "tar/header.h"
#include "text/conversion.h"

namespace zeltar {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::FieldAt;
using testing::NameAt;
using testing::PutField;
using testing::ReadWholeFile;
using testing::Rechecksum;
using testing::Resized;
using testing::ScratchDir;
using testing::WriteWholeFile;

// Overwrites bytes in place, as a program that ignores share modes would.
void Overwrite(const std::string& path, std::size_t offset, const std::string& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

using testing::ReadsOfAppend;

// The archive built by the fixture: "a" (700 bytes) at 0, "b" (5 bytes) at
// 1536, the directory "d/" at 2560 and the end marker at 3072..4096.
constexpr std::size_t kEnd = 3072;

struct OutsideChange {
  const char* label;
  std::function<void(const std::string& archive, const std::string& dir)> change;
};

void PrintTo(const OutsideChange& change, std::ostream* out) { *out << change.label; }

const OutsideChange kChanges[] = {
    {"nothing", [](const std::string&, const std::string&) {}},
    {"same bytes written again",
     [](const std::string& archive, const std::string&) {
       WriteWholeFile(archive, ReadWholeFile(archive));
     }},
    {"size of a middle header rewritten in place",
     [](const std::string& archive, const std::string&) {
       Overwrite(archive, 1536, Resized(ReadWholeFile(archive), 1536, 1100));
     }},
    {"size of the first header rewritten to end inside the marker",
     [](const std::string& archive, const std::string&) {
       Overwrite(archive, 0, Resized(ReadWholeFile(archive), 0, 3000));
     }},
    {"a header damaged in place",
     [](const std::string& archive, const std::string&) { Overwrite(archive, 1, "X"); }},
    {"first header zeroed in place",
     [](const std::string& archive, const std::string&) {
       Overwrite(archive, 0, std::string(1, '\0'));
     }},
    {"shortened to the last header",
     [](const std::string& archive, const std::string&) { fs::resize_file(archive, 2560); }},
    {"shortened inside the first entry's data",
     [](const std::string& archive, const std::string&) { fs::resize_file(archive, 1000); }},
    {"shortened to nothing",
     [](const std::string& archive, const std::string&) { fs::resize_file(archive, 0); }},
    {"shortened to a few non-zero bytes",
     [](const std::string& archive, const std::string&) { fs::resize_file(archive, 100); }},
    {"entry written over the end marker, same length",
     [](const std::string& archive, const std::string&) {
       Overwrite(archive, kEnd, Bytes(BuildTarHeader("other", false, 10, 0)) + "0123456789");
     }},
    {"grown by an entry after the marker",
     [](const std::string& archive, const std::string&) {
       std::ofstream(archive, std::ios::binary | std::ios::app)
           << Bytes(BuildTarHeader("late", false, 0, 0));
     }},
    {"replaced by a renamed file of the same length",
     [](const std::string& archive, const std::string& dir) {
       std::string bytes = ReadWholeFile(archive);
       bytes.replace(1536, 512, Resized(bytes, 1536, 1100));
       const std::string other = dir + "/replacement";
       WriteWholeFile(other, bytes);
       fs::rename(other, archive);
     }},
    {"deleted and written anew with the same length",
     [](const std::string& archive, const std::string&) {
       std::string bytes = ReadWholeFile(archive);
       bytes.replace(1536, 512, Resized(bytes, 1536, 1100));
       fs::remove(archive);
       WriteWholeFile(archive, bytes);
     }},
};

// Each change is seen by both ways the stamps can tell it: the program's own
// (the stamps alone where the device's time stamps are fine enough) and the
// change watch everywhere.
struct Guard {
  const char* label;
  platform::StampGuard guard;
};

void PrintTo(const Guard& guard, std::ostream* out) { *out << guard.label; }

const Guard kGuards[] = {
    {"program", platform::StampGuard::kAuto},
    {"watch", platform::StampGuard::kWatch},
};

// The stamps' times come from a fake clock, a second behind it, so that each
// stamp proves whatever the machine's own stamps are; the program's guard
// sees a change by the times the test gives it, the watch by its count alone.
class ScanCacheTest : public ::testing::TestWithParam<std::tuple<Guard, OutsideChange>> {
 protected:
  void SetUp() override {
    platform::SetStampGuard(std::get<0>(GetParam()).guard);
    clock_.SetAfterTimes(kSecond);
  }
  void TearDown() override { platform::SetStampGuard(platform::StampGuard::kAuto); }
  std::string Path(std::string_view name) const { return dir_.File(name); }
  // A change made now gets times of its own, which later stamps show.
  void StampChangesNow() {
    clock_.Advance(kSecond);
    clock_.StampChangesNow();
    clock_.SetAfterTimes(kSecond);
  }
  static constexpr std::int64_t kSecond = testing::FakeStampClock::kSecond;
  ScratchDir dir_;
  testing::FakeStampClock clock_{1};
};

TEST_P(ScanCacheTest, NextEntryLandsWhereAScanFromScratchPutsIt) {
  const std::string archive = Path("a.tar");
  WriteWholeFile(Path("a"), std::string(700, 'a'));
  WriteWholeFile(Path("b"), "bbbbb");
  WriteWholeFile(Path("src"), "next data");
  AppendTarEntry(archive, Path("a") + ";a");
  AppendTarEntry(archive, Path("b") + ";b");
  // The remembered end is in use: one block read, where the next header goes.
  ASSERT_EQ(ReadsOfAppend(archive, "d/"), 1);
  ASSERT_EQ(ReadWholeFile(archive).size(), kEnd + 1024);
  ASSERT_EQ(NameAt(ReadWholeFile(archive), 2560), "d/");

  // Without a change count only the change time tells.
  if (std::get<0>(GetParam()).guard == platform::StampGuard::kAuto) {
    StampChangesNow();
  }
  std::get<1>(GetParam()).change(archive, dir_.path().string());
  const std::string changed = ReadWholeFile(archive);
  const std::optional<std::int64_t> expected = testing::ScannedEnd(archive);

  AppendTarEntry(archive, Path("src") + ";next");
  const std::string after = ReadWholeFile(archive);
  if (!expected) {
    EXPECT_EQ(after, changed) << "a scan from scratch gives up: nothing may be written";
    return;
  }
  const auto at = static_cast<std::size_t>(*expected);
  ASSERT_GE(after.size(), at + 512 + 512 + 1024);
  EXPECT_EQ(after.substr(0, std::min(at, changed.size())),
            changed.substr(0, std::min(at, changed.size())));
  EXPECT_EQ(NameAt(after, at), "next");
  EXPECT_EQ(after.substr(at + 512, 9), "next data");
  // And the append after that one goes on from there again.
  EXPECT_EQ(ReadsOfAppend(archive, "e/"), 1);
  EXPECT_EQ(NameAt(ReadWholeFile(archive), at + 1024), "e/");
}

INSTANTIATE_TEST_SUITE_P(OutsideChanges, ScanCacheTest,
                         ::testing::Combine(::testing::ValuesIn(kGuards),
                                            ::testing::ValuesIn(kChanges)),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param).label;
                           name += "_";
                           for (const char* c = std::get<1>(info.param).label; *c; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

// Until a grain of the archive's stamps and a clock tick have passed since
// our last write, a change may keep every stamp as it is: each append then
// scans from scratch. From then on the remembered end is used.
TEST(ScanCacheTest, RememberedEndOnlyOnceTheStampsCanShowAChange) {
  constexpr std::int64_t kSecond = testing::FakeStampClock::kSecond;
  for (const std::int64_t grain : {std::int64_t{1}, kSecond, 2 * kSecond}) {
    SCOPED_TRACE(grain);
    ScratchDir dir;
    const std::string archive = dir.File("a.tar");
    WriteWholeFile(dir.File("a"), std::string(700, 'a'));
    WriteWholeFile(dir.File("b"), "bbbbb");
    WriteWholeFile(dir.File("src"), "next data");
    testing::FakeStampClock clock(grain);
    clock.StampChangesNow();
    clock.SetAfterTimes(grain + testing::FakeStampClock::Tick() - 1);
    AppendTarEntry(archive, dir.File("a") + ";a");
    AppendTarEntry(archive, dir.File("b") + ";b");
    // Another program's change in the same tick, of the same length.
    Overwrite(archive, 1536, Resized(ReadWholeFile(archive), 1536, 1100));
    const std::optional<std::int64_t> expected = testing::ScannedEnd(archive);
    ASSERT_TRUE(expected);
    AppendTarEntry(archive, dir.File("src") + ";next");
    EXPECT_EQ(NameAt(ReadWholeFile(archive), static_cast<std::size_t>(*expected)), "next");

    // A grain and a tick after: the end is remembered, one block read.
    clock.SetAfterTimes(grain + testing::FakeStampClock::Tick());
    AppendTarEntry(archive, "unused;d/");
    EXPECT_EQ(ReadsOfAppend(archive, "e/"), 1);
  }
}

// On a network file system no stamp proves changes: only the end of the
// run's own last write is kept, while the stamps are equal.
TEST(ScanCacheTest, NetworkFileSystemKeepsTheRunsOwnEnd) {
  ScratchDir dir;
  const std::string archive = dir.File("a.tar");
  testing::FakeStampClock clock(1, /*network=*/true);
  clock.SetAfterTimes(3600 * testing::FakeStampClock::kSecond);
  AppendTarEntry(archive, "unused;a/");
  EXPECT_EQ(ReadsOfAppend(archive, "b/"), 1);
  // Another program shortens it to its first entry: scanned anew.
  fs::resize_file(archive, 512);
  const std::optional<std::int64_t> expected = testing::ScannedEnd(archive);
  ASSERT_TRUE(expected);
  AppendTarEntry(archive, "unused;c/");
  EXPECT_EQ(NameAt(ReadWholeFile(archive), static_cast<std::size_t>(*expected)), "c/");
}

TEST(ScanCacheTest, AnotherArchiveBetweenTwoAppendsIsScannedFromScratch) {
  ScratchDir dir;
  const std::string first = dir.File("first.tar");
  const std::string second = dir.File("second.tar");
  AppendTarEntry(first, "unused;one/");
  AppendTarEntry(second, "unused;two/");
  AppendTarEntry(second, "unused;three/");
  AppendTarEntry(first, "unused;four/");
  const std::string after = ReadWholeFile(first);
  EXPECT_EQ(NameAt(after, 0), "one/");
  EXPECT_EQ(NameAt(after, 512), "four/");
  EXPECT_EQ(after.size(), 1024u + 1024u);
  EXPECT_EQ(NameAt(ReadWholeFile(second), 512), "three/");
}

TEST(ScanCacheTest, EntryWithAnEmptyNameIsPassedOver) {
  // Another writer's header with an empty name is an entry: readers list it.
  ScratchDir dir;
  const std::string archive = dir.File("a.tar");
  AppendTarEntry(archive, "unused;first/");
  Overwrite(archive, 512, Bytes(BuildTarHeader("", false, 0, 0)));
  AppendTarEntry(archive, "unused;third/");
  AppendTarEntry(archive, "unused;fourth/");
  const std::string after = ReadWholeFile(archive);
  EXPECT_EQ(NameAt(after, 1024), "third/");
  EXPECT_EQ(NameAt(after, 1536), "fourth/");
  EXPECT_EQ(testing::ScannedEnd(archive), 2048);
}

TEST(ScanCacheTest, RememberedEndPassesOurOwnExtendedHeaders) {
  // Stamps whose times lie well behind the clock: each one proves.
  testing::FakeStampClock clock(1);
  clock.Advance(testing::FakeStampClock::kSecond);
  ScratchDir dir;
  const std::string archive = dir.File("a.tar");
  WriteWholeFile(dir.File("src"), std::string(700, 's'));
  const std::string names[] = {
      std::string(60, 'p') + "/" + std::string(60, 'n'),  // prefix and name, no extended header
      std::string(120, 'x'),                              // records of one block
      std::string(600, 'y'),                              // records of two blocks
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    AppendTarEntry(archive, dir.File("src") + ";" + name);
    const std::optional<std::int64_t> end = testing::ScannedEnd(archive);
    ASSERT_TRUE(end);
    // One block read: the remembered end, right where a scan puts the next header.
    EXPECT_EQ(ReadsOfAppend(archive, "d/"), 1);
    EXPECT_EQ(NameAt(ReadWholeFile(archive), static_cast<std::size_t>(*end)), "d/");
  }
}

}  // namespace
}  // namespace zeltar

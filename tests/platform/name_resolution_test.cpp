// Names opened in another case: a name resolved once follows later changes of its directory.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform_test_util.h"
#include "support/counting_allocator.h"
#include "support/scoped_state.h"
#include "support/test_support.h"

namespace zeltar::platform {
namespace {

namespace fs = std::filesystem;
using testing::ReadThroughLayer;
using testing::Wide;

TEST(NameResolutionTest, RepeatedOpensFollowChangesOfTheDirectory) {
  if (BackendName() != "posix") GTEST_SKIP() << "needs a case-sensitive file system";
  ::zeltar::testing::ScratchDir dir;
  const std::u16string name = Wide(dir.path()) + u"/ARCH.TAR";
  int step = 0;
  // Each change also sets the directory's time to one of its own, so that a
  // coarse clock cannot hide it.
  auto change = [&](auto&& what) {
    what();
    fs::last_write_time(dir.path(), fs::file_time_type::clock::now() - std::chrono::hours(++step));
  };
  const struct {
    const char* label;
    void (*apply)(const fs::path& dir);
    const char* expected;
  } steps[] = {
      {"lower case only",
       [](const fs::path& d) { ::zeltar::testing::WriteWholeFile(d / "arch.tar", "lower"); },
       "lower"},
      {"exact name added",
       [](const fs::path& d) { ::zeltar::testing::WriteWholeFile(d / "ARCH.TAR", "exact"); },
       "exact"},
      {"exact name removed", [](const fs::path& d) { fs::remove(d / "ARCH.TAR"); }, "lower"},
      {"other case instead",
       [](const fs::path& d) {
         fs::remove(d / "arch.tar");
         ::zeltar::testing::WriteWholeFile(d / "Arch.Tar", "other");
       },
       "other"},
      {"all gone", [](const fs::path& d) { fs::remove(d / "Arch.Tar"); }, "<missing>"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.label);
    change([&] { s.apply(dir.path()); });
    // The second open may take the name found by the first.
    EXPECT_EQ(ReadThroughLayer(name), s.expected);
    EXPECT_EQ(ReadThroughLayer(name), s.expected);
  }
}

// Listings of directories are kept while the directories keep their state.
// Each step below changes a directory and sets its modification time back to
// what it was, so that only its change time or identity tells; between steps
// the directories are left alone long enough for a listing of them to be
// kept, and the next open then has to see the change through that listing.
TEST(NameResolutionTest, KeptListingsFollowEveryChange) {
  if (BackendName() != "posix") GTEST_SKIP() << "needs a case-sensitive file system";
  ::zeltar::testing::ScratchDir scratch;
  const fs::path root = scratch.path();
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto write = [](const fs::path& file, const char* text) {
    ::zeltar::testing::WriteWholeFile(file, text);
  };
  fs::create_directory(root / "sub");
  write(root / "sub" / "arch.tar", "lower");
  write(root / "top.tar", "top");
  const std::u16string deep = Wide(root) + u"/SUB/ARCH.TAR";
  const std::u16string leaf = Wide(root) + u"/TOP.TAR";
  const struct {
    const char* label;
    void (*apply)(const fs::path& root);
    const char* deep;
    const char* leaf;
  } steps[] = {
      {"as made", [](const fs::path&) {}, "lower", "top"},
      {"exact name added",
       [](const fs::path& r) {
         ::zeltar::testing::WriteWholeFile(r / "sub" / "ARCH.TAR", "exact");
         ::zeltar::testing::WriteWholeFile(r / "TOP.TAR", "exact top");
       },
       "exact", "exact top"},
      {"exact name removed",
       [](const fs::path& r) {
         fs::remove(r / "sub" / "ARCH.TAR");
         fs::remove(r / "TOP.TAR");
       },
       "lower", "top"},
      {"a byte-wise earlier match added",
       [](const fs::path& r) {
         ::zeltar::testing::WriteWholeFile(r / "sub" / "Arch.tar", "earlier");
         ::zeltar::testing::WriteWholeFile(r / "Top.tar", "earlier top");
       },
       "earlier", "earlier top"},
      {"exact directory added",
       [](const fs::path& r) {
         fs::create_directory(r / "SUB");
         ::zeltar::testing::WriteWholeFile(r / "SUB" / "ARCH.TAR", "exact folder");
       },
       "exact folder", "earlier top"},
      {"exact directory removed", [](const fs::path& r) { fs::remove_all(r / "SUB"); }, "earlier",
       "earlier top"},
      {"directory replaced",
       [](const fs::path& r) {
         fs::create_directory(r / "new");
         ::zeltar::testing::WriteWholeFile(r / "new" / "arch.tar", "replaced");
         fs::rename(r / "sub", r / "gone");
         fs::rename(r / "new", r / "sub");
         fs::last_write_time(r / "sub", fs::last_write_time(r / "gone"));
       },
       "replaced", "earlier top"},
      {"matches removed",
       [](const fs::path& r) {
         fs::remove(r / "sub" / "arch.tar");
         fs::remove(r / "Top.tar");
       },
       "<missing>", "top"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    // Long enough past the last change for the listings to be kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ReadThroughLayer(deep), ReadThroughLayer(deep));  // listings read and kept
    EXPECT_EQ(ReadThroughLayer(leaf), ReadThroughLayer(leaf));
    step.apply(root);
    for (const fs::path& dir : {root, root / "sub"}) fs::last_write_time(dir, old_time);
    EXPECT_EQ(ReadThroughLayer(deep), step.deep);
    EXPECT_EQ(ReadThroughLayer(leaf), step.leaf);
    EXPECT_EQ(ReadThroughLayer(deep), step.deep);
    EXPECT_EQ(ReadThroughLayer(leaf), step.leaf);
  }
}

// Several directories are kept at once: names in other case, in turn from
// each of them, all open the right file.
TEST(NameResolutionTest, ManyDirectoriesInTurn) {
  if (BackendName() != "posix") GTEST_SKIP() << "needs a case-sensitive file system";
  ::zeltar::testing::ScratchDir scratch;
  constexpr int kDirectories = 12;
  constexpr int kFiles = 300;
  for (int d = 0; d < kDirectories; ++d) {
    const fs::path dir = scratch.path() / ("d" + std::to_string(d));
    fs::create_directory(dir);
    for (int f = 0; f < kFiles; ++f) {
      ::zeltar::testing::WriteWholeFile(dir / ("f" + std::to_string(f) + ".bin"),
                                        std::to_string(d) + "/" + std::to_string(f));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int round = 0; round < 2; ++round) {
    for (int f = 0; f < kFiles; f += 7) {
      for (int d = 0; d < kDirectories; ++d) {
        const std::u16string name = Wide(scratch.path()) + u"/D" + Wide(std::to_string(d)) +
                                    u"/F" + Wide(std::to_string(f)) + u".BIN";
        ASSERT_EQ(ReadThroughLayer(name), std::to_string(d) + "/" + std::to_string(f));
      }
    }
  }
}

// A name matches in another case exactly when both upper-case to the same
// text, ASCII or not: an ASCII name finds one on disk that only upper-cases
// to it (U+0131, dotless i, upper-cases to "I").
TEST(NameResolutionTest, OtherCaseMatchesWhetherOrNotTheNamesAreAscii) {
  if (BackendName() != "posix") GTEST_SKIP() << "needs a case-sensitive file system";
  ::zeltar::testing::ScratchDir scratch;
  ::zeltar::testing::WriteWholeFile(scratch.path() / "plain.txt", "plain");
  ::zeltar::testing::WriteWholeFile(scratch.path() / u8"f\u0131le.txt", "dotless");
  ::zeltar::testing::WriteWholeFile(scratch.path() / u8"\u00e9t\u00e9.txt", "accents");
  const struct {
    std::u16string written;
    const char* expected;
  } cases[] = {
      {u"PLAIN.TXT", "plain"},
      {u"FILE.TXT", "dotless"},
      {u"\u00c9T\u00c9.TXT", "accents"},
      {u"\u00e9T\u00c9.txt", "accents"},
      {u"PLAIN.TX", "<missing>"},
  };
  for (int round = 0; round < 2; ++round) {  // the second from the kept listing
    for (const auto& c : cases) {
      SCOPED_TRACE(fs::path(c.written).string());
      EXPECT_EQ(ReadThroughLayer(Wide(scratch.path()) + u"/" + c.written), c.expected);
    }
  }
}

// The kept listings and the one being read hold at most 128 KiB together:
// a listing read while others are kept makes room for itself as it grows.
TEST(NameResolutionTest, ListingsReadInTurnStayWithinTheirMemory) {
  if (BackendName() != "posix") GTEST_SKIP() << "the listings are the POSIX backend's";
  ::zeltar::testing::ScratchDir scratch;
  // Every state proves its listing: a second after the times it shows.
  ::zeltar::testing::FakeStampClock clock(1);
  clock.SetAfterTimes(::zeltar::testing::FakeStampClock::kSecond);
  // Two folders of about 100 KiB of listing each: one fits, both do not.
  constexpr int kFiles = 2600;
  for (const char* folder : {"a", "b"}) {
    fs::create_directory(scratch.path() / folder);
    for (int f = 0; f < kFiles; ++f) {
      ::zeltar::testing::WriteWholeFile(
          scratch.path() / folder / ("a-rather-long-file-name-" + std::to_string(1000 + f) + ".dat"),
          folder);
    }
  }
  auto open_in = [&](const char16_t* folder, int f) {
    return ReadThroughLayer(Wide(scratch.path()) + u"/" + folder + u"/A-RATHER-LONG-FILE-NAME-" +
                            Wide(std::to_string(1000 + f)) + u".DAT");
  };
  ASSERT_EQ(open_in(u"A", 0), "a");  // a's listing kept
  std::string from_b;
  const std::size_t peak = ::zeltar::testing::PeakBytesBy([&] { from_b = open_in(u"B", 1); });
  EXPECT_EQ(from_b, "b");
  EXPECT_LE(peak, std::size_t{(128 + 4) << 10});
  EXPECT_EQ(open_in(u"B", kFiles - 1), "b");
  EXPECT_EQ(open_in(u"A", kFiles - 1), "a");
}

}  // namespace
}  // namespace zeltar::platform

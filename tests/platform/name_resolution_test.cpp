// Names opened in another case: a name resolved once follows later changes of its directory.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform_test_util.h"
#include "support/test_support.h"

namespace zeltar::platform {
namespace {

namespace fs = std::filesystem;
using testing::Wide;

// The bytes of `name` read through the layer, or "<missing>".
std::string ReadThroughLayer(const std::u16string& name) {
  FileHandle file;
  if (!OpenFile(name, Access::kRead, Share::kRead, Disposition::kOpenExisting, &file).ok()) {
    return "<missing>";
  }
  std::string text(64, '\0');
  std::size_t got = 0;
  EXPECT_TRUE(ReadFile(file, text.data(), text.size(), &got).ok());
  CloseFile(file);
  text.resize(got);
  return text;
}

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

}  // namespace
}  // namespace zeltar::platform

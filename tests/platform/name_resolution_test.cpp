// Names opened in another case: a name resolved once follows later changes of its directory.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace zeltar::platform

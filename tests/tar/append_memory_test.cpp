// What an append asks of the memory: the allocations of an everyday entry,
// and the bytes a long line costs beyond its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/counting_allocator.h"
#include "support/test_support.h"
#include "tar/append.h"

namespace zeltar {
namespace {

// Entries of small files whose names are too long to live inside a string:
// after the first few, which set up what a run keeps, each takes the list
// line, the half of it that does not keep the line's memory and the source's
// name in UTF-16: three allocations; the Win32 backend's conversion and open
// take two more.
TEST(AppendMemoryTest, AnEverydayEntryMakesThreeAllocations) {
  const std::size_t most = platform::BackendName() == "win32" ? 5 : 3;
  testing::ScratchDir dir;
  const std::string archive = dir.File("ARCH.TAR");
  std::vector<std::string> lines;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "source-file-" + std::to_string(100 + i) + ".bin";
    testing::WriteWholeFile(dir.path() / name, std::string(1000, 'x'));
    lines.push_back(dir.File(name) + ";folder/" + name);
  }
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(AppendTarEntry(archive, lines[i], {}, SyncMode::kNone).placed);
  for (std::size_t i = 4; i < lines.size(); ++i) {
    std::string line = lines[i];
    EntryOutcome outcome;
    const std::size_t allocations = testing::AllocationsBy([&] {
      outcome = AppendTarEntry(archive, std::move(line), {}, SyncMode::kNone);
    });
    EXPECT_TRUE(outcome.placed) << i;
    EXPECT_LE(allocations, most) << i;
  }
}

// A source path that no system can open is refused as it stands: the line's
// memory holds it, and no converted copy of it is made.
TEST(AppendMemoryTest, AnOverlongSourcePathCostsLittleBeyondItsLine) {
  testing::ScratchDir dir;
  const std::string archive = dir.File("ARCH.TAR");
  std::string path = dir.File("missing");
  while (path.size() < (4u << 20)) path += "/" + std::string(200, 'p');
  std::string line = path + ";short-name";
  const std::size_t line_size = line.size();
  EntryOutcome outcome;
  const std::size_t allocated = testing::BytesAllocatedBy(
      [&] { outcome = AppendTarEntry(archive, std::move(line), {}, SyncMode::kNone); });
  EXPECT_TRUE(outcome.placed);
  EXPECT_EQ(outcome.size, 0);
  ASSERT_TRUE(outcome.source_not_opened.has_value());
  EXPECT_EQ(outcome.source_not_opened->error, platform::Error::kInvalidName);
  EXPECT_LE(allocated, line_size / 8) << line_size;
}

}  // namespace
}  // namespace zeltar

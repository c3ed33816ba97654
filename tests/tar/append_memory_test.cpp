// What an append asks of the memory: the allocations of an everyday entry.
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

}  // namespace
}  // namespace zeltar

// What an append asks of the memory: the allocations of an everyday entry,
// and the bytes a long line costs beyond its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/archive_layouts.h"
#include "support/counting_allocator.h"
#include "support/tar_blocks.h"
#include "support/test_support.h"
#include "tar/append.h"

namespace zeltar {
namespace {

// Entries of small files whose names are too long to live inside a string,
// each line put into the memory the last entry gave back, as the list loop
// does: after the first few, which set up what a run keeps, an entry takes
// the line apart in its own memory, converts the source's name into a buffer
// kept from entry to entry, and allocates nothing.
TEST(AppendMemoryTest, AnEverydayEntryMakesNoAllocation) {
  testing::ScratchDir dir;
  const std::string archive = dir.File("ARCH.TAR");
  std::vector<std::string> lines, entry_names;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "source-file-" + std::to_string(100 + i) + ".bin";
    testing::WriteWholeFile(dir.path() / name, std::string(1000, 'x'));
    lines.push_back(dir.File(name) + ";folder/" + name);
    entry_names.push_back("folder/" + name);
  }
  std::string line;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EntryOutcome outcome;
    bool named = false;
    const std::size_t allocations = testing::AllocationsBy([&] {
      line.assign(lines[i]);
      outcome = AppendTarEntry(archive, std::move(line), {}, SyncMode::kNone);
      named = outcome.entry_name() == entry_names[i];
      TakeLineBack(&outcome, &line);
    });
    EXPECT_TRUE(outcome.placed) << i;
    EXPECT_TRUE(named) << i;
    if (i >= 4) {
      EXPECT_EQ(allocations, 0u) << i;
    }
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

// A long line holds its bytes once in the line's own memory; beyond it an
// append holds at most the half that does not keep that memory (a line
// without ";" is both halves), never a copy of the name for its extended
// header: the name is written from where it is. The entry's path= record
// still holds the whole name.
TEST(AppendMemoryTest, ALongLineIsHeldAtMostOnceMoreWhateverHalfIsLong) {
  struct Case {
    const char* label;
    std::size_t path_size;  // the long source path's bytes; 0: a short one
    std::size_t name_size;  // the long entry name's bytes; 0: a short one
    bool semicolon;
    double most_beyond_line;  // of the line's length
  };
  const Case cases[] = {
      {"long entry name", 0, 4u << 20, true, 0.1},
      {"both halves long", 2u << 20, 2u << 20, true, 0.6},
      {"no semicolon", 4u << 20, 0, false, 1.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::ScratchDir dir;
    const std::string archive = dir.File("ARCH.TAR");
    testing::WriteWholeFile(dir.path() / "src", "data");
    auto long_text = [&](std::string start, std::size_t size) {
      while (start.size() < size) start += "/" + std::string(199, 'n');
      return start.substr(0, size);
    };
    const std::string path = c.path_size ? long_text(dir.File("missing"), c.path_size) : dir.File("src");
    std::string line = !c.semicolon       ? path
                       : c.name_size != 0 ? path + ";" + long_text("folder", c.name_size)
                                          : path + ";name";
    const std::size_t line_size = line.size();
    EntryOutcome outcome;
    const std::size_t peak = testing::PeakBytesBy(
        [&] { outcome = AppendTarEntry(archive, std::move(line), {}, SyncMode::kNone); });
    ASSERT_TRUE(outcome.placed);
    EXPECT_LE(peak, static_cast<std::size_t>(c.most_beyond_line * line_size)) << line_size;

    const std::string bytes = testing::ReadWholeFile(archive);
    ASSERT_EQ(testing::TypeflagAt(bytes, 0), 'x');
    const auto records_size = static_cast<std::size_t>(testing::SizeAt(bytes, 0));
    EXPECT_GT(outcome.entry_name().size(), 1u << 20);
    // Compared whole, not printed: the names are mebibytes long.
    EXPECT_TRUE(bytes.substr(512, records_size) ==
                testing::PaxRecordText("path", outcome.entry_name()));
    const std::size_t ustar = 512 + (records_size + 511) / 512 * 512;
    EXPECT_EQ(testing::TypeflagAt(bytes, ustar), '0');
    EXPECT_EQ(outcome.offset, 0);
  }
}

}  // namespace
}  // namespace zeltar

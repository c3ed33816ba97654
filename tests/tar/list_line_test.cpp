// List lines taken apart, block rounding and the copy chunk size.
#include <gtest/gtest.h>

#include "tar/append.h"

namespace zeltar {
namespace {

TEST(ParseEntrySpecTest, Table) {
  struct Case {
    const char* line;
    const char* local_path;
    const char* entry_name;
    bool is_directory;
  };
  const Case cases[] = {
      {"D:\\data\\a.txt", "D:\\data\\a.txt", "data/a.txt", false},
      {"  E:\\x\\b.txt  ;  docs\\b.txt  ", "E:\\x\\b.txt", "docs/b.txt", false},
      {"D:\\work\\;work\\", "D:\\work\\", "work/", true},
      {"a;b;c", "a", "b;c", false},
      {"src;\\\\server\\x", "src", "/server/x", false},  // only one leading slash goes
      {"src;/abs/name", "src", "abs/name", false},
      {"src;C:name", "src", "name", false},                // drive prefix without a slash
      {"src;ab:c", "src", "ab:c", false},                  // ":" not the second byte
      {"\tsrc\t;\tname\t", "\tsrc\t", "\tname\t", false},  // TABs are not blanks
      {"", "", "", false},
      {"a.txt;", "a.txt", "", false},
      {"a.txt;/", "a.txt", "", false},
      {"x;D:\\", "x", "", false},
      {"x;dir//", "x", "dir//", true},
      {"   ", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EntrySpec spec = ParseEntrySpec(c.line);
    EXPECT_EQ(spec.local_path, c.local_path);
    EXPECT_EQ(spec.entry_name, c.entry_name);
    EXPECT_EQ(spec.is_directory, c.is_directory);
  }
}

TEST(RoundUpToBlockTest, Table) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 0},
      {1, 512},
      {511, 512},
      {512, 512},
      {513, 1024},
      {2147483647, 2147483648},
      {8589934593, 8589935104},
  };
  for (auto [count, rounded] : cases) {
    SCOPED_TRACE(count);
    EXPECT_EQ(RoundUpToBlock(count), rounded);
  }
}

TEST(CopyChunkSizeTest, Table) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {2147483647, 32767},
      {65536, 32767},
      {65535, 32767},
      {65534, 32767},
      {65533, 32766},  // 32766.5 goes to the even neighbour
      {65531, 32766},  // 32765.5 as well
      {1000, 500},
      {3, 2},
      {2, 1},
      {1, 1},  // never 0
      {0, 1},
  };
  for (auto [memory, chunk] : cases) {
    SCOPED_TRACE(memory);
    EXPECT_EQ(CopyChunkSize(memory), chunk);
  }
}

}  // namespace
}  // namespace zeltar

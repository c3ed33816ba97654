// List lines taken apart into the source path and the entry name.
#include "tar/list_line.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/platform.h"
#include "support/counting_allocator.h"
#include "support/scoped_state.h"

namespace zeltar {
namespace {

TEST(TakeListEntryApartTest, Table) {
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
      {"a;  longer name\\  ", "a", "longer name/", true},  // the name half the longer
      {"  longer path  ;b", "longer path", "b", false},
      {";  \\x", "", "x", false},
      {"  ;  ", "", "", false},
      {"  only a path  ", "only a path", "only a path", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ListEntry entry = TakeListEntryApart(c.line);
    EXPECT_EQ(entry.local_path(), c.local_path);
    EXPECT_EQ(entry.entry_name(), c.entry_name);
    EXPECT_EQ(entry.is_directory, c.is_directory);
  }
}

// Under code page 932 the kanji for "table" and the katakana so end in the
// byte of "\\": that byte stays, and only real backslashes become "/".
TEST(TakeListEntryApartTest, DoubleByteCharactersKeepTheirSecondByte) {
  testing::ScopedCodePages pages(932);
  if (!pages.held()) {
    if (platform::BackendName() == "posix") FAIL() << "code page 932 refused";
    GTEST_SKIP() << "the system's code page is not 932";
  }
  const ListEntry file = TakeListEntryApart("C:\\t\\j\\\x95\\.txt;\x95\\.txt");
  EXPECT_EQ(file.local_path(), "C:\\t\\j\\\x95\\.txt");
  EXPECT_EQ(file.entry_name(), "\x95\\.txt");
  EXPECT_FALSE(file.is_directory);
  const ListEntry directory = TakeListEntryApart("x;\\\x83\\d\\\x83\\\\");
  EXPECT_EQ(directory.entry_name(), "\x83\\d/\x83\\/");
  EXPECT_TRUE(directory.is_directory);
}

// A long line taken apart keeps its own memory for the longer half: only the
// shorter half is copied (a line without ";" is both halves: one copy).
TEST(TakeListEntryApartTest, CopiesOnlyTheShorterHalf) {
  const std::string long_half(1 << 20, 'x');
  struct Case {
    std::string line;
    std::size_t most;  // bytes the taking apart may allocate
  };
  const Case cases[] = {
      {long_half + ";short/name", 64},
      {"short\\path;" + long_half, 64},
      {long_half, long_half.size() + 64},
  };
  for (const Case& c : cases) {
    std::string line = c.line;
    ListEntry entry;
    const std::size_t allocated =
        testing::BytesAllocatedBy([&] { entry = TakeListEntryApart(std::move(line)); });
    EXPECT_LE(allocated, c.most) << c.line.size();
    EXPECT_EQ(entry.local_path().size() + entry.entry_name().size(),
              c.line.find(';') == std::string::npos ? 2 * c.line.size() : c.line.size() - 1);
  }
}

}  // namespace
}  // namespace zeltar

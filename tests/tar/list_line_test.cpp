// List lines taken apart into the source path and the entry name.
#include "tar/list_line.h"

#include <gtest/gtest.h>

namespace zeltar {
namespace {

TEST(ParseListEntryTest, Table) {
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
    ListEntry entry = ParseListEntry(c.line);
    EXPECT_EQ(entry.local_path, c.local_path);
    EXPECT_EQ(entry.entry_name, c.entry_name);
    EXPECT_EQ(entry.is_directory, c.is_directory);
  }
}

}  // namespace
}  // namespace zeltar

// One list line taken apart into the source path and the entry name.
#ifndef ZELTAR_TAR_LIST_LINE_H_
#define ZELTAR_TAR_LIST_LINE_H_

#include <string>
#include <string_view>

namespace zeltar {

// One list line taken apart: "local path;entry name".
struct ListEntry {
  std::string local_path;
  std::string entry_name;
  bool is_directory = false;
};

// Blanks (0x20) around each half go; the name's backslashes become slashes,
// and a drive prefix ("D:") and one leading slash go from it; a line without
// ";" is both halves. A name that ends in "/" is a directory. The line's
// memory goes into the longer half: a long line is then held about once, not
// twice.
ListEntry TakeListEntryApart(std::string line);

}  // namespace zeltar

#endif  // ZELTAR_TAR_LIST_LINE_H_

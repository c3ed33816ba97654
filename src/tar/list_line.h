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

ListEntry ParseListEntry(std::string_view line);
// The same, taking the line's memory for one of the halves: a long line is
// then held about once, not twice.
ListEntry TakeListEntryApart(std::string line);

}  // namespace zeltar

#endif  // ZELTAR_TAR_LIST_LINE_H_

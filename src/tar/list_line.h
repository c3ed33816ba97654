// One list line taken apart into the source path and the entry name.
#ifndef ZELTAR_TAR_LIST_LINE_H_
#define ZELTAR_TAR_LIST_LINE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace zeltar {

// One list line taken apart: "local path;entry name". Both halves are ranges
// of the line's own memory, edited in place, so that taking a line apart
// copies nothing and a long line is held once. Only a line without ";" whose
// name differs from its path (a backslash made "/") keeps the name apart.
struct ListEntry {
  std::string line;
  std::string name_apart;  // the name, where it cannot lie in `line`
  std::size_t local_at = 0;
  std::size_t local_size = 0;
  std::size_t name_at = 0;
  std::size_t name_size = 0;
  bool name_is_apart = false;
  bool is_directory = false;

  std::string_view local_path() const {
    return std::string_view(line).substr(local_at, local_size);
  }
  std::string_view entry_name() const {
    return std::string_view(name_is_apart ? name_apart : line).substr(name_at, name_size);
  }
};

// Blanks (0x20) around each half go; the name's backslashes become slashes,
// and a drive prefix ("D:") and one leading slash go from it; a line without
// ";" is both halves. A name that ends in "/" is a directory.
ListEntry TakeListEntryApart(std::string line);

}  // namespace zeltar

#endif  // ZELTAR_TAR_LIST_LINE_H_

// Takes one list line apart into the source path and the entry name.
#include "tar/list_line.h"

#include <algorithm>

#include "text/strings.h"

namespace zeltar {

ListEntry ParseListEntry(std::string_view line) {
  std::size_t semicolon = line.find(';');
  std::string_view local = line;
  std::string_view name = line;
  if (semicolon != std::string_view::npos) {
    local = line.substr(0, semicolon);
    name = line.substr(semicolon + 1);
  }

  ListEntry result;
  result.local_path = Trim(local);  // blanks only; a TAB stays
  std::string entry = Trim(name);
  std::replace(entry.begin(), entry.end(), '\\', '/');
  if (entry.size() >= 2 && entry[1] == ':') entry.erase(0, 2);  // drive prefix such as D:
  if (!entry.empty() && entry[0] == '/') entry.erase(0, 1);
  result.is_directory = !entry.empty() && entry.back() == '/';
  result.entry_name = std::move(entry);
  return result;
}

}  // namespace zeltar

// Takes one list line apart into the source path and the entry name.
#include <algorithm>

#include "tar/append.h"

namespace zeltar {
namespace {

// Removes leading and trailing blanks (0x20 only; a TAB stays).
std::string_view TrimBlanks(std::string_view text) {
  std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

}  // namespace

EntrySpec ParseEntrySpec(std::string_view line) {
  std::size_t semicolon = line.find(';');
  std::string_view local = line;
  std::string_view name = line;
  if (semicolon != std::string_view::npos) {
    local = line.substr(0, semicolon);
    name = line.substr(semicolon + 1);
  }

  EntrySpec spec;
  spec.local_path = std::string(TrimBlanks(local));
  std::string entry(TrimBlanks(name));
  std::replace(entry.begin(), entry.end(), '\\', '/');
  if (entry.size() >= 2 && entry[1] == ':') entry.erase(0, 2);  // drive prefix such as D:
  if (!entry.empty() && entry[0] == '/') entry.erase(0, 1);
  spec.is_directory = !entry.empty() && entry.back() == '/';
  spec.entry_name = std::move(entry);
  return spec;
}

}  // namespace zeltar

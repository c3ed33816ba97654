// Takes one list line apart into the source path and the entry name.
#include "tar/list_line.h"

#include <utility>

#include "text/characters.h"
#include "text/strings.h"

namespace zeltar {
namespace {

// Removes the blanks (0x20 only; a TAB stays) at both ends in place.
void TrimInPlace(std::string* text) {
  const std::size_t last = text->find_last_not_of(' ');
  if (last == std::string::npos) {
    text->clear();
    return;
  }
  text->resize(last + 1);
  text->erase(0, text->find_first_not_of(' '));
}

ListEntry FinishEntry(std::string local, std::string entry) {
  ListEntry result;
  result.local_path = std::move(local);
  ReplaceCharacter(&entry, '\\', '/');  // never the second byte of a double-byte character
  if (entry.size() >= 2 && entry[1] == ':') entry.erase(0, 2);  // drive prefix such as D:
  if (!entry.empty() && entry[0] == '/') entry.erase(0, 1);
  result.is_directory = !entry.empty() && entry.back() == '/';
  result.entry_name = std::move(entry);
  return result;
}

}  // namespace

ListEntry TakeListEntryApart(std::string line) {
  const std::size_t semicolon = line.find(';');
  if (semicolon == std::string::npos) {
    std::string local = Trim(line);
    TrimInPlace(&line);
    return FinishEntry(std::move(local), std::move(line));
  }
  // The line's own memory keeps the longer half; only the shorter is copied.
  if (semicolon >= line.size() - semicolon - 1) {
    std::string entry = Trim(std::string_view(line).substr(semicolon + 1));
    line.resize(semicolon);
    TrimInPlace(&line);
    return FinishEntry(std::move(line), std::move(entry));
  }
  std::string local = Trim(std::string_view(line).substr(0, semicolon));
  line.erase(0, semicolon + 1);
  TrimInPlace(&line);
  return FinishEntry(std::move(local), std::move(line));
}

}  // namespace zeltar

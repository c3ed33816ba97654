// Takes one list line apart into the source path and the entry name.
#include "tar/list_line.h"

#include <utility>

#include "text/characters.h"

namespace zeltar {
namespace {

// The range [*at, *at + *size) of `text` without the blanks (0x20 only; a TAB
// stays) at both ends.
void TrimRange(std::string_view text, std::size_t* at, std::size_t* size) {
  const std::string_view range = text.substr(*at, *size);
  // Most halves have no blanks at either end: two looks settle them.
  if (!range.empty() && range.front() != ' ' && range.back() != ' ') return;
  const std::size_t first = range.find_first_not_of(' ');
  if (first == std::string_view::npos) {
    *size = 0;
    return;
  }
  *at += first;
  *size = range.find_last_not_of(' ') + 1 - first;
}

// The name in `*text` from `*at` on, `*size` bytes: slashes for backslashes,
// without a drive prefix and one leading slash.
void FinishName(std::string* text, std::size_t* at, std::size_t* size) {
  // Never the second byte of a double-byte character.
  ReplaceCharacter(text->data() + *at, *size, '\\', '/');
  const char* name = text->data() + *at;
  std::size_t skip = 0;
  if (*size >= 2 && name[1] == ':') skip = 2;  // drive prefix such as D:
  if (*size > skip && name[skip] == '/') ++skip;
  *at += skip;
  *size -= skip;
}

}  // namespace

ListEntry TakeListEntryApart(std::string line) {
  ListEntry entry;
  entry.line = std::move(line);
  const std::string_view text = entry.line;
  const std::size_t semicolon = text.find(';');
  entry.local_size = semicolon == std::string_view::npos ? text.size() : semicolon;
  TrimRange(text, &entry.local_at, &entry.local_size);
  if (semicolon == std::string_view::npos) {
    entry.name_at = entry.local_at;
    entry.name_size = entry.local_size;
    // The path keeps its backslashes: a name that needs them changed lives apart.
    if (entry.local_path().find('\\') != std::string_view::npos) {
      entry.name_apart = entry.local_path();
      entry.name_is_apart = true;
      entry.name_at = 0;
    }
  } else {
    entry.name_at = semicolon + 1;
    entry.name_size = text.size() - semicolon - 1;
    TrimRange(text, &entry.name_at, &entry.name_size);
  }
  FinishName(entry.name_is_apart ? &entry.name_apart : &entry.line, &entry.name_at,
             &entry.name_size);
  const std::string_view name = entry.entry_name();
  entry.is_directory = !name.empty() && name.back() == '/';
  return entry;
}

}  // namespace zeltar

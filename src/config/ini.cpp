// Single-value lookup in an INI file: one open, one scan from the start, one close.
#include "config/ini.h"

#include "config/ini_line.h"
#include "text/strings.h"
#include "text/text_file.h"

namespace zeltar {

std::string GetIniValue(std::string_view file, std::string_view section, std::string_view key) {
  TextFile text;
  if (!OpenTextFile(file, TextSharing::kShareReadWrite, &text)) return {};

  const std::string wanted_section = UpperText(Trim(section));
  const std::string wanted_key = UpperText(Trim(key));
  std::string value;
  bool in_section = false;
  while (!AtEndOfText(&text)) {
    IniLine line = ClassifyIniLine(ReadTextLine(&text));
    if (line.kind == IniLineKind::kEmpty) continue;
    if (!in_section) {
      // Only the first matching header opens the search; lines before it,
      // keys included, are never looked at.
      in_section = line.kind == IniLineKind::kSection && UpperText(line.name) == wanted_section;
      continue;
    }
    // Any header, the same section's included, ends the search.
    if (line.kind == IniLineKind::kSection) break;
    if (line.kind == IniLineKind::kKey && UpperText(line.name) == wanted_key) {
      value = std::move(line.value);
      break;
    }
  }
  CloseFile(&text);
  return RemoveEnclosingQuotes(value);
}

}  // namespace zeltar

// Turns a raw INI line into its kind, name and value.
#include "config/ini_line.h"

#include <string>

#include "text/characters.h"
#include "text/strings.h"

namespace zeltar {

IniLine ClassifyIniLine(std::string_view line) {
  const std::string_view working = TrimLeftView(line.substr(0, line.find(';')));

  IniLine result;
  // Trailing blanks are trimmed for this test only, as a value keeps them; passing it makes
  // front() below valid.
  if (TrimRightView(working).empty()) {
    result.kind = IniLineKind::kEmpty;
    return result;
  }
  if (working.front() == '[') {
    result.kind = IniLineKind::kSection;
    const std::size_t close = FindCharacter(working, ']', 1);
    // For "[ab]" close is 3, so two bytes are taken; without a "]" the rest of the line is the
    // name.
    result.name = TrimView(working.substr(1, close == std::string_view::npos ? close : close - 1));
    return result;
  }
  if (const std::size_t equals = working.find('='); equals != std::string_view::npos) {
    result.kind = IniLineKind::kKey;
    result.name = TrimRightView(working.substr(0, equals));
    // Blanks after "=" stay, so `k= "v"` keeps its quotes in RemoveEnclosingQuotes.
    result.value = working.substr(equals + 1);
    return result;
  }
  result.kind = IniLineKind::kOther;
  return result;
}

std::string RemoveEnclosingQuotes(std::string_view value) {
  // A lone quote is both first and last byte; without the size test, size() - 2 would wrap.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    return std::string(value.substr(1, value.size() - 2));
  }
  return std::string(value);
}

}  // namespace zeltar

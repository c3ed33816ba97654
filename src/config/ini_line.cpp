// Turns a raw INI line into its kind, name and value.
#include "config/ini_line.h"

#include <cstdint>

#include "text/strings.h"

namespace zeltar {

IniLine ClassifyIniLine(std::string_view line) {
  std::string working(line);
  if (std::int64_t comment = FindText(1, working, ";"); comment > 0) {
    working = MidText(working, 1, comment - 1);
  }
  working = TrimLeft(working);

  IniLine result;
  if (TrimRight(working).empty()) {
    result.kind = IniLineKind::kEmpty;
    return result;
  }
  if (working.front() == '[') {
    result.kind = IniLineKind::kSection;
    std::int64_t close = FindText(2, working, "]");
    std::int64_t count = close > 0 ? close - 2 : kRestOfText;
    result.name = Trim(MidText(working, 2, count));
    return result;
  }
  if (std::int64_t equals = FindText(1, working, "="); equals > 0) {
    result.kind = IniLineKind::kKey;
    result.name = TrimRight(MidText(working, 1, equals - 1));
    result.value = MidText(working, equals + 1, kRestOfText);
    return result;
  }
  result.kind = IniLineKind::kOther;
  return result;
}

std::string RemoveEnclosingQuotes(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    return std::string(value.substr(1, value.size() - 2));
  }
  return std::string(value);
}

}  // namespace zeltar

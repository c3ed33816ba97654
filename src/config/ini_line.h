// Classification of one INI line, the pure part of the value lookup.
#ifndef ZELTAR_CONFIG_INI_LINE_H_
#define ZELTAR_CONFIG_INI_LINE_H_

#include <string>
#include <string_view>

namespace zeltar {

enum class IniLineKind { kEmpty, kSection, kKey, kOther };

// `name` is the section name (trimmed of blanks at both ends) or the key
// (trailing blanks removed); `value` is everything after a key's first "=",
// untouched. Both are empty for the other kinds, and views of the line given
// to ClassifyIniLine: they hold while it does.
struct IniLine {
  IniLineKind kind = IniLineKind::kEmpty;
  std::string_view name;
  std::string_view value;
};

// Cuts the line at its first ";" (quotes give no protection), removes leading
// blanks and classifies what is left: empty, "[" header, line with "=", other.
// Only the blank 0x20 is ever removed; a TAB is part of a name or value.
IniLine ClassifyIniLine(std::string_view line);

// Removes one pair of double quotes when the value has at least two bytes and
// both its first and last byte are a double quote; otherwise returns it as is.
std::string RemoveEnclosingQuotes(std::string_view value);

}  // namespace zeltar

#endif  // ZELTAR_CONFIG_INI_LINE_H_

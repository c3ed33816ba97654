// Trimming and upper-casing of byte text and UTF-16 text, with the archiver's
// exact rules: a blank is 0x20 only (a TAB is never trimmed), and the byte
// table does not follow the locale.
#ifndef ZELTAR_TEXT_STRINGS_H_
#define ZELTAR_TEXT_STRINGS_H_

#include <string>
#include <string_view>

namespace zeltar {

std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);
std::string Trim(std::string_view text);  // TrimLeft of TrimRight
// The same as views of `text`, without a copy.
std::string_view TrimLeftView(std::string_view text);
std::string_view TrimRightView(std::string_view text);
std::string_view TrimView(std::string_view text);

// Fixed byte table: a-z and the seven OEM accented letters; independent of
// locale. A double-byte character of the conversion code page stays unchanged.
std::string UpperText(std::string_view text);
char UpperByte(char byte);

// UTF-16 text, counting code units: the platform's Unicode upper-casing.
std::u16string UpperWide(std::u16string_view text);

}  // namespace zeltar

#endif  // ZELTAR_TEXT_STRINGS_H_

// String operations on byte text and UTF-16 text, with the archiver's exact rules.
//
// Positions count from 1; a blank is 0x20 only (a TAB is never trimmed).
// Every operation returns new text and changes none of its arguments.
#ifndef ZELTAR_TEXT_STRINGS_H_
#define ZELTAR_TEXT_STRINGS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace zeltar {

// Count that callers pass to MidText for "the rest of the text".
inline constexpr std::int64_t kRestOfText = 2147483647;

std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);
std::string Trim(std::string_view text);  // TrimLeft of TrimRight

// Fixed byte table: a-z and the seven OEM accented letters; independent of locale.
std::string UpperText(std::string_view text);
char UpperByte(char byte);

// Smallest position >= start where pattern occurs; 0 when none or text empty;
// `start` when the pattern is empty (and text is not).
std::int64_t FindText(std::int64_t start, std::string_view text, std::string_view pattern);

// At most `count` bytes from position `start`; empty past the end.
std::string MidText(std::string_view text, std::int64_t start, std::int64_t count);

// UTF-16 text, counting code units: the platform's Unicode upper-casing.
std::u16string UpperWide(std::u16string_view text);

}  // namespace zeltar

#endif  // ZELTAR_TEXT_STRINGS_H_

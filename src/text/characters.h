// Characters of byte text in the conversion code page.
//
// Under a double-byte code page (932, 936, 949, 950) a lead byte and the byte
// after it are one character, and that second byte may be an ASCII letter or
// one of @ [ \ ] ^ _ ` { | } ~ (in 932 the second byte of the kanji for
// "table" is "\"). Every test for a character is made on characters, through
// these functions, never on a byte that is the second half of another one.
// Under any other code page every byte is a character.
#ifndef ZELTAR_TEXT_CHARACTERS_H_
#define ZELTAR_TEXT_CHARACTERS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zeltar {

// Whether every byte of `text` is below 0x80.
bool IsAscii(std::string_view text);

// Whether the code page numbered `code_page` has two-byte characters: 932,
// 936, 949 and 950.
bool IsDoubleByteCodePage(std::uint32_t code_page);

// The bytes (1 or 2) of the character that begins at `pos` (< text.size()):
// 2 for a lead byte with a byte after it, else 1.
std::size_t CharacterLength(std::string_view text, std::size_t pos);

// The position of the first character `c` (an ASCII byte) at or after `from`,
// which must begin a character; npos when there is none.
std::size_t FindCharacter(std::string_view text, char c, std::size_t from = 0);

// Whether the last character of `text` is `c` (an ASCII byte).
bool EndsWithCharacter(std::string_view text, char c);

// Replaces every character `from` with `to` (both ASCII bytes).
void ReplaceCharacter(std::string* text, char from, char to);
// The same in the `size` bytes from `text` on, which begin a character.
void ReplaceCharacter(char* text, std::size_t size, char from, char to);

}  // namespace zeltar

#endif  // ZELTAR_TEXT_CHARACTERS_H_

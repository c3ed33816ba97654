// UTF-8 one code point at a time: the program's one encoder and decoder.
#ifndef ZELTAR_PLATFORM_UTF8_H_
#define ZELTAR_PLATFORM_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace zeltar::platform {

// Appends the UTF-8 form of `code` (at most U+10FFFF) to `out`; a lone
// surrogate's value gets the three-byte form.
void AppendUtf8(char32_t code, std::string* out);

// The length of the valid UTF-8 sequence at `pos` of `bytes`, with its code
// point in `*code`; 0 when the byte there begins none. Overlong forms, encoded
// surrogates and values above U+10FFFF are not valid.
std::size_t Utf8SequenceAt(std::string_view bytes, std::size_t pos, char32_t* code);

}  // namespace zeltar::platform

#endif  // ZELTAR_PLATFORM_UTF8_H_

// Byte text <-> UTF-16 at the operating-system boundary, and the environment.
//
// Every conversion uses ConversionCodePage(): the ANSI code page at process start,
// the OEM code page once SelectOemCodePage() has run (it is never switched back).
// The contents of files are never converted.
#ifndef ZELTAR_TEXT_CONVERSION_H_
#define ZELTAR_TEXT_CONVERSION_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace zeltar {

platform::CodePage ConversionCodePage();
void SelectOemCodePage();

std::u16string BytesToWide(std::string_view bytes);
std::string WideToBytes(std::u16string_view wide);
// BytesToWide into `*wide`, whose memory serves one conversion after another;
// ASCII text is copied unit for unit where the code page reads every ASCII
// byte as itself.
void BytesToWideInto(std::string_view bytes, std::u16string* wide);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no encoded
// surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

// UTF-8 as UTF-16. A byte that begins no valid sequence (an overlong form,
// an encoded surrogate, a cut sequence) becomes the lone surrogate 0xDC00 +
// byte, which no code page holds.
std::u16string Utf8ToWide(std::string_view utf8);

// `wide` as byte text of the conversion code page, exactly: a character that
// the code page cannot hold (the conversion back does not give it again, or a
// lone surrogate) becomes one "?", and its byte position is added to
// `*unheld`. Nothing is added when every character converts exactly.
std::string WideToBytesExactly(std::u16string_view wide, std::vector<std::size_t>* unheld);

// The variable's value; empty when it is not set or set to empty text.
std::u16string GetEnvWide(std::string_view name);
std::string GetEnvText(std::string_view name);

}  // namespace zeltar

#endif  // ZELTAR_TEXT_CONVERSION_H_

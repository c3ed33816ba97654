// Byte text <-> UTF-16 at the operating-system boundary, and the environment.
//
// Every conversion uses ConversionCodePage(): the ANSI code page at process start,
// the OEM code page once SelectOemCodePage() has run (it is never switched back).
// The contents of files are never converted.
#ifndef ZELTAR_TEXT_CONVERSION_H_
#define ZELTAR_TEXT_CONVERSION_H_

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace zeltar {

platform::CodePage ConversionCodePage();
void SelectOemCodePage();

std::u16string BytesToWide(std::string_view bytes);
std::string WideToBytes(std::u16string_view wide);

// The variable's value; empty when it is not set or set to empty text.
std::u16string GetEnvWide(std::string_view name);
std::string GetEnvText(std::string_view name);

}  // namespace zeltar

#endif  // ZELTAR_TEXT_CONVERSION_H_

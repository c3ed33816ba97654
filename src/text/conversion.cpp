// Byte text <-> UTF-16 with the process's conversion code page, and the environment.
#include "text/conversion.h"

namespace zeltar {
namespace {

// Process-wide; switched once, early, and never back.
platform::CodePage conversion_code_page = platform::CodePage::kAnsi;

// UTF-16 as UTF-8; empty when it holds a lone surrogate, which the POSIX
// backend uses for bytes that code page 65001 does not decode.
std::optional<std::string> Utf16ToUtf8(std::u16string_view wide) {
  std::string utf8;
  utf8.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t code = wide[i];
    if (code >= 0xD800 && code <= 0xDFFF) {
      if (code > 0xDBFF || i + 1 == wide.size() || wide[i + 1] < 0xDC00 || wide[i + 1] > 0xDFFF) {
        return std::nullopt;
      }
      code = 0x10000 + ((code - 0xD800) << 10) + (wide[++i] - 0xDC00);
    }
    if (code < 0x80) {
      utf8 += static_cast<char>(code);
    } else if (code < 0x800) {
      utf8 += static_cast<char>(0xC0 | (code >> 6));
      utf8 += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      utf8 += static_cast<char>(0xE0 | (code >> 12));
      utf8 += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      utf8 += static_cast<char>(0xF0 | (code >> 18));
      utf8 += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      utf8 += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return utf8;
}

}  // namespace

platform::CodePage ConversionCodePage() { return conversion_code_page; }

void SelectOemCodePage() { conversion_code_page = platform::CodePage::kOem; }

std::u16string BytesToWide(std::string_view bytes) {
  if (bytes.empty()) return {};
  return platform::BytesToWide(bytes, conversion_code_page);
}

std::string WideToBytes(std::u16string_view wide) {
  if (wide.empty()) return {};
  return platform::WideToBytes(wide, conversion_code_page);
}

std::optional<std::string> BytesToUtf8(std::string_view bytes) {
  const std::u16string wide = BytesToWide(bytes);
  // A replacement or best-fit character shows as a round trip that differs.
  if (WideToBytes(wide) != bytes) return std::nullopt;
  return Utf16ToUtf8(wide);
}

std::u16string GetEnvWide(std::string_view name) {
  if (name.empty()) return {};
  return platform::GetEnvironmentValue(BytesToWide(name));
}

std::string GetEnvText(std::string_view name) { return WideToBytes(GetEnvWide(name)); }

}  // namespace zeltar

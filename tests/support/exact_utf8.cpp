// The conversion code page's round trip, then UTF-16 encoded as UTF-8.
#include "support/exact_utf8.h"

#include "platform/utf8.h"
#include "text/conversion.h"

namespace zeltar::testing {
namespace {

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
    platform::AppendUtf8(code, &utf8);
  }
  return utf8;
}

}  // namespace

std::optional<std::string> ExactUtf8(std::string_view bytes) {
  const std::u16string wide = BytesToWide(bytes);
  // A replacement or best-fit character shows as a round trip that differs.
  if (WideToBytes(wide) != bytes) return std::nullopt;
  return Utf16ToUtf8(wide);
}

}  // namespace zeltar::testing

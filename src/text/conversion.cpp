// Byte text <-> UTF-16 with the process's conversion code page, and the environment.
#include "text/conversion.h"

#include <algorithm>
#include <cstdint>

#include "platform/utf8.h"
#include "text/characters.h"

namespace zeltar {
namespace {

// Process-wide; switched once, early, and never back.
platform::CodePage conversion_code_page = platform::CodePage::kAnsi;

bool IsSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// Whether the conversion code page reads every ASCII byte as the character of
// the same code, as the platform's own conversion says; asked once per code page.
bool AsciiReadsAsItself() {
  // One answer per thread, so no lock is needed. It is keyed by both the code page and its number,
  // so a switch by SelectOemCodePage makes the next call ask again. The starting number 0 stands
  // for nothing asked yet.
  struct Known {
    platform::CodePage code_page = platform::CodePage::kAnsi;
    std::uint32_t number = 0;
    bool same = false;
  };
  thread_local Known known;
  const std::uint32_t number = platform::CodePageNumber(conversion_code_page);
  if (known.number != number || known.code_page != conversion_code_page) {
    // Bytes 1 to 127; zero is not tried.
    char ascii[0x7F];
    for (int i = 0; i < 0x7F; ++i) ascii[i] = static_cast<char>(i + 1);
    const std::u16string wide = platform::BytesToWide(std::string_view(ascii, sizeof ascii),
                                                      conversion_code_page);
    // The lengths must agree first: the loop below indexes both arrays by the same i.
    known.same = wide.size() == sizeof ascii;
    for (std::size_t i = 0; known.same && i < wide.size(); ++i) {
      known.same = wide[i] == static_cast<char16_t>(ascii[i]);
    }
    known.code_page = conversion_code_page;
    known.number = number;
  }
  return known.same;
}

}  // namespace

platform::CodePage ConversionCodePage() { return conversion_code_page; }

void SelectOemCodePage() { conversion_code_page = platform::CodePage::kOem; }

std::u16string BytesToWide(std::string_view bytes) {
  if (bytes.empty()) return {};
  return platform::BytesToWide(bytes, conversion_code_page);
}

void BytesToWideInto(std::string_view bytes, std::u16string* wide) {
  // Plain ASCII is widened byte by byte into the caller's string, whose capacity is reused. Both
  // tests are needed: a code page may read some byte below 0x80 as another character.
  if (IsAscii(bytes) && AsciiReadsAsItself()) {
    wide->resize(bytes.size());
    char16_t* out = wide->data();
    for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<unsigned char>(bytes[i]);
    return;
  }
  *wide = BytesToWide(bytes);
}

std::string WideToBytes(std::u16string_view wide) {
  if (wide.empty()) return {};
  return platform::WideToBytes(wide, conversion_code_page);
}

bool IsValidUtf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    char32_t code = 0;
    const std::size_t length = platform::Utf8SequenceAt(bytes, pos, &code);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::u16string Utf8ToWide(std::string_view utf8) {
  std::u16string wide;
  wide.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    char32_t code = 0;
    const std::size_t length = platform::Utf8SequenceAt(utf8, pos, &code);
    if (length == 0) {
      // A byte that begins no valid sequence becomes one lone low surrogate that keeps its value,
      // 0xFF giving 0xDCFF, and reading resumes at the very next byte.
      wide += static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(utf8[pos++]));
      continue;
    }
    pos += length;
    if (code >= 0x10000) {
      // U+1F600 leaves 0xF600 after the subtraction: the upper bits 0x3D give 0xD83D, the lower
      // ten 0x200 give 0xDE00.
      wide += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      wide += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      wide += static_cast<char16_t>(code);
    }
  }
  return wide;
}

// Offsets of the replaced characters, counted in the returned bytes, are appended to `unheld`,
// which is not cleared first. A question mark that was in the text itself is not listed, so the
// caller can tell the two apart.
std::string WideToBytesExactly(std::u16string_view wide, std::vector<std::size_t>* unheld) {
  const bool any_surrogate = std::any_of(wide.begin(), wide.end(), IsSurrogate);
  if (!any_surrogate) {
    std::string bytes = WideToBytes(wide);
    // Converting back shows a loss that the bytes alone would hide, such as a similar character
    // put in place of the real one.
    if (BytesToWide(bytes) == wide) return bytes;
  }
  // Character by character: only the ones the code page lacks are lost.
  std::string bytes;
  for (std::size_t i = 0; i < wide.size();) {
    std::size_t length = 1;
    const bool pair = wide[i] >= 0xD800 && wide[i] <= 0xDBFF && i + 1 < wide.size() &&
                      wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF;
    if (pair) length = 2;
    const std::u16string_view character = wide.substr(i, length);
    i += length;
    if (!pair && IsSurrogate(character[0])) {
      unheld->push_back(bytes.size());
      bytes += '?';
      continue;
    }
    const std::string converted = WideToBytes(character);
    if (converted.empty() || BytesToWide(converted) != character) {
      // Noted before the append, so the offset is that of the question mark itself. A surrogate
      // pair that cannot be held gives one mark, not two.
      unheld->push_back(bytes.size());
      bytes += '?';
      continue;
    }
    bytes += converted;
  }
  return bytes;
}

std::u16string GetEnvWide(std::string_view name) {
  if (name.empty()) return {};
  return platform::GetEnvironmentValue(BytesToWide(name));
}

// Uses WideToBytes, not WideToBytesExactly, so the caller is not told of characters the code page
// lacks.
std::string GetEnvText(std::string_view name) { return WideToBytes(GetEnvWide(name)); }

}  // namespace zeltar

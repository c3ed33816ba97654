// POSIX backend: text at the system boundary, upper-casing, environment.
#include <locale.h>
#include <wctype.h>

#include <cstdlib>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace zeltar::platform {
namespace posix {
namespace {

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at `pos`, or 0 when its first byte starts none.
// Overlong forms, encoded surrogates and values above U+10FFFF are not valid.
std::size_t SequenceLength(std::string_view bytes, std::size_t pos) {
  // Past the end this yields 0, which is below every `low` and is no continuation byte, so a
  // sequence cut short by the end of the text is refused without a length check of its own.
  const auto at = [&](std::size_t i) -> unsigned char {
    return pos + i < bytes.size() ? static_cast<unsigned char>(bytes[pos + i]) : 0;
  };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  // Only the second byte has limits that depend on the lead: E0 80 80 would be an overlong form,
  // ED A0 80 would be the surrogate U+D800, and F4 90 80 80 would lie above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  std::size_t length = 0;
  // C0 and C1 could begin nothing but overlong forms, so two-byte leads start at C2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!IsContinuation(at(i))) return 0;
  }
  return length;
}

}  // namespace

// Bytes that are not valid UTF-8 become lone low surrogates, which valid input never yields, so
// EncodeSystemText can restore the original bytes exactly.
std::u16string DecodeSystemText(std::string_view bytes) {
  std::u16string wide;
  // Enough for any input: no sequence gives more units than it has bytes.
  wide.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t length = SequenceLength(bytes, pos);
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[pos + i]); };
    if (length == 0) {
      // ASCII always has length 1, so the unit lies in 0xDC80 to 0xDCFF. Only one byte is
      // consumed: E2 82 41 gives DCE2, DC82 and then a plain 'A'.
      wide.push_back(static_cast<char16_t>(0xDC00 + byte(0)));
      ++pos;
      continue;
    }
    char32_t code = 0;
    switch (length) {
      case 1:
        code = byte(0);
        break;
      case 2:
        code = ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
        break;
      case 3:
        code = ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
        break;
      default:
        code = ((byte(0) & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) |
               (byte(3) & 0x3Fu);
        break;
    }
    // U+1F600 leaves 0xF600, which splits into 0x3D and 0x200 and so gives D83D DE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      wide.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      wide.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      wide.push_back(static_cast<char16_t>(code));
    }
    pos += length;
  }
  return wide;
}

// A lone surrogate outside the escape range gets the three-byte form, which DecodeSystemText reads
// back as three escaped bytes, not as the same unit.
std::string EncodeSystemText(std::u16string_view wide) {
  std::string bytes;
  bytes.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t code = wide[i];
    // Pairs must be tested before escapes, since a pair's low half may lie in the escape range:
    // D83D DC80 is U+1F480, not an escaped 0x80.
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (code >= 0xDC80 && code <= 0xDCFF) {
      bytes.push_back(static_cast<char>(code - 0xDC00));  // an escaped byte
      continue;
    }
    if (code < 0x80) {
      bytes.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      bytes.push_back(static_cast<char>(0xC0 | (code >> 6)));
      bytes.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      bytes.push_back(static_cast<char>(0xE0 | (code >> 12)));
      bytes.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      bytes.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      bytes.push_back(static_cast<char>(0xF0 | (code >> 18)));
      bytes.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      bytes.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      bytes.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return bytes;
}

}  // namespace posix

// Text files written on Linux end their lines in LF.
bool LoneLineFeedEndsLine() { return true; }

std::string_view TextLineEnd() { return "\n"; }

char PrefixSeparator() { return '/'; }

std::u16string UpperWide(std::u16string_view wide) {
  // Made on the first call and kept from then on; naming the locale here keeps the result
  // independent of the one the process has set. If neither spelling exists, only a to z are
  // mapped.
  static const locale_t utf8 = [] {
    locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0)) {
      locale = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    }
    return locale;
  }();
  std::u16string upper(wide);
  for (char16_t& unit : upper) {
    if (unit >= 0xD800 && unit <= 0xDFFF) continue;  // halves of pairs stay as they are
    if (utf8 == static_cast<locale_t>(0)) {
      if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - 0x20);
      continue;
    }
    const wint_t mapped = towupper_l(static_cast<wint_t>(unit), utf8);
    // The text keeps its length, so a result that does not fit one unit leaves the original in
    // place.
    if (mapped <= 0xFFFF && !(mapped >= 0xD800 && mapped <= 0xDFFF)) {
      unit = static_cast<char16_t>(mapped);
    }
  }
  return upper;
}

namespace {

// Nothing but SetEnvironmentValue changes the environment of a running program.
std::uint64_t environment_generation = 1;

// The system form of an environment name, or empty when no variable can have it.
std::string EnvironmentName(std::u16string_view name) {
  std::string bytes = posix::EncodeSystemText(name);
  // '=' ends the name in an environment entry, and a NUL would cut c_str() short and address
  // another variable.
  if (bytes.find('=') != std::string::npos || bytes.find('\0') != std::string::npos) return {};
  return bytes;
}

}  // namespace

namespace posix {

std::uint64_t EnvironmentGeneration() { return environment_generation; }

}  // namespace posix

std::u16string GetEnvironmentValue(std::u16string_view name) {
  const std::string bytes = EnvironmentName(name);
  if (bytes.empty()) return {};
  const char* value = std::getenv(bytes.c_str());
  // An unset variable and one set to empty text look the same to the caller. The value is copied
  // out at once, as a later setenv may invalidate the pointer.
  return value == nullptr ? std::u16string() : posix::DecodeSystemText(value);
}

void SetEnvironmentValue(std::u16string_view name, std::u16string_view value, bool unset) {
  const std::string bytes = EnvironmentName(name);
  if (bytes.empty()) return;
  // Names refused above do not count as a change; setting the same value again does.
  ++environment_generation;
  if (unset) {
    unsetenv(bytes.c_str());
  } else {
    // The 1 replaces an existing value; with 0 setenv would keep the old one.
    setenv(bytes.c_str(), posix::EncodeSystemText(value).c_str(), 1);
  }
}

}  // namespace zeltar::platform

// POSIX backend: text at the system boundary, upper-casing, environment.
#include <locale.h>
#include <wctype.h>

#include <cstdlib>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "platform/utf8.h"

namespace zeltar::platform {
namespace posix {

std::u16string DecodeSystemText(std::string_view bytes) {
  // Every byte gives at most one unit, but for the four of a pair's sequence:
  // the text fits in as many units as it has bytes, written in place.
  std::u16string wide(bytes.size(), u'\0');
  char16_t* out = wide.data();
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[pos]);
    if (byte < 0x80) {  // ASCII, most names, needs no decoding
      *out++ = byte;
      ++pos;
      continue;
    }
    char32_t code = 0;
    const std::size_t length = Utf8SequenceAt(bytes, pos, &code);
    if (length == 0) {
      *out++ = static_cast<char16_t>(0xDC00 + byte);
      ++pos;
      continue;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      *out++ = static_cast<char16_t>(0xD800 + (code >> 10));
      *out++ = static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      *out++ = static_cast<char16_t>(code);
    }
    pos += length;
  }
  wide.resize(static_cast<std::size_t>(out - wide.data()));
  return wide;
}

std::string EncodeSystemText(std::u16string_view wide) {
  // ASCII, most names, goes across unit for byte up to the first other unit.
  std::size_t ascii = 0;
  while (ascii < wide.size() && wide[ascii] < 0x80) ++ascii;
  std::string bytes(ascii, '\0');
  for (std::size_t i = 0; i < ascii; ++i) bytes[i] = static_cast<char>(wide[i]);
  if (ascii == wide.size()) return bytes;
  bytes.reserve(wide.size() + (wide.size() - ascii) * 2);
  for (std::size_t i = ascii; i < wide.size(); ++i) {
    char32_t code = wide[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (code >= 0xDC80 && code <= 0xDCFF) {
      bytes.push_back(static_cast<char>(code - 0xDC00));  // an escaped byte
      continue;
    }
    AppendUtf8(code, &bytes);
  }
  return bytes;
}

}  // namespace posix

// Text files written on Linux end their lines in LF.
bool LoneLineFeedEndsLine() { return true; }

std::string_view TextLineEnd() { return "\n"; }

char PrefixSeparator() { return '/'; }

std::u16string UpperWide(std::u16string_view wide) {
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
  return value == nullptr ? std::u16string() : posix::DecodeSystemText(value);
}

void SetEnvironmentValue(std::u16string_view name, std::u16string_view value, bool unset) {
  const std::string bytes = EnvironmentName(name);
  if (bytes.empty()) return;
  ++environment_generation;
  if (unset) {
    unsetenv(bytes.c_str());
  } else {
    setenv(bytes.c_str(), posix::EncodeSystemText(value).c_str(), 1);
  }
}

}  // namespace zeltar::platform

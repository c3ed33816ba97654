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
  std::u16string wide;
  wide.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t code = 0;
    const std::size_t length = Utf8SequenceAt(bytes, pos, &code);
    if (length == 0) {
      wide.push_back(static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(bytes[pos])));
      ++pos;
      continue;
    }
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

std::string EncodeSystemText(std::u16string_view wide) {
  std::string bytes;
  bytes.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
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

// POSIX backend: text at the system boundary, code pages, upper-casing, environment.
#include <iconv.h>
#include <locale.h>
#include <wctype.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace zeltar::platform {
namespace posix {
namespace {

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at `pos`, or 0 when its first byte starts none.
// Overlong forms, encoded surrogates and values above U+10FFFF are not valid.
std::size_t SequenceLength(std::string_view bytes, std::size_t pos) {
  const auto at = [&](std::size_t i) -> unsigned char {
    return pos + i < bytes.size() ? static_cast<unsigned char>(bytes[pos + i]) : 0;
  };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  unsigned char low = 0x80, high = 0xBF;
  std::size_t length = 0;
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

std::u16string DecodeSystemText(std::string_view bytes) {
  std::u16string wide;
  wide.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t length = SequenceLength(bytes, pos);
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[pos + i]); };
    if (length == 0) {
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

namespace {

constexpr int kUtf8CodePage = 65001;

// A single-byte code page as two tables, built once with iconv: byte to UTF-16
// and UTF-16 to byte.
struct SingleByteTable {
  std::array<char16_t, 256> to_wide{};
  std::unordered_map<char16_t, char> to_byte;
};

// Builds the table for code page `number`, or null when iconv knows no
// single-byte set of that number. A byte the set leaves undefined maps to the
// code point of the same value, as Windows does for 0x81, 0x8D, 0x8F, 0x90 and
// 0x9D of code page 1252, so that its round trip keeps it.
std::unique_ptr<SingleByteTable> BuildTable(int number) {
  iconv_t converter = reinterpret_cast<iconv_t>(-1);
  for (const char* prefix : {"CP", "IBM"}) {
    const std::string name = prefix + std::to_string(number);
    converter = iconv_open("UTF-32LE", name.c_str());
    if (converter != reinterpret_cast<iconv_t>(-1)) break;
  }
  if (converter == reinterpret_cast<iconv_t>(-1)) return nullptr;
  auto table = std::make_unique<SingleByteTable>();
  bool single_byte = true;
  for (int value = 0; value < 256 && single_byte; ++value) {
    char in = static_cast<char>(value);
    unsigned char out[8] = {};
    char* in_ptr = &in;
    char* out_ptr = reinterpret_cast<char*>(out);
    std::size_t in_left = 1, out_left = sizeof(out);
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    const std::size_t result = iconv(converter, &in_ptr, &in_left, &out_ptr, &out_left);
    char32_t code = static_cast<char32_t>(value);
    if (result == static_cast<std::size_t>(-1)) {
      if (errno == EINVAL) single_byte = false;  // a lead byte: a multi-byte set
    } else if (sizeof(out) - out_left == 4) {
      code = out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<char32_t>(out[3]) << 24);
    }
    if (code > 0xFFFF) code = static_cast<char32_t>(value);
    table->to_wide[value] = static_cast<char16_t>(code);
  }
  iconv_close(converter);
  if (!single_byte) return nullptr;
  for (int value = 255; value >= 0; --value) {
    table->to_byte[table->to_wide[value]] = static_cast<char>(value);  // lowest byte wins
  }
  return table;
}

// The table for code page `number` (never 65001), built on first use; null
// when the code page is not available.
const SingleByteTable* TableFor(int number) {
  static std::mutex mutex;
  static std::map<int, std::unique_ptr<SingleByteTable>> tables;
  std::lock_guard<std::mutex> lock(mutex);
  auto found = tables.find(number);
  if (found == tables.end()) found = tables.emplace(number, BuildTable(number)).first;
  return found->second.get();
}

// The code page number selected for `code_page`: the environment's choice when
// it names an available code page, else 1252 (ANSI) or 437 (OEM).
int SelectedCodePage(CodePage code_page) {
  const bool ansi = code_page == CodePage::kAnsi;
  const int fallback = ansi ? 1252 : 437;
  const char* value = std::getenv(ansi ? "ZELTAR_ANSI_CP" : "ZELTAR_OEM_CP");
  if (value == nullptr || *value == '\0') return fallback;
  char* end = nullptr;
  const long number = std::strtol(value, &end, 10);
  if (*end != '\0' || number <= 0 || number > 65535) return fallback;
  if (number == kUtf8CodePage) return kUtf8CodePage;
  return TableFor(static_cast<int>(number)) != nullptr ? static_cast<int>(number) : fallback;
}

}  // namespace

// Code page 65001 uses the system-text rule, so that any byte survives the round trip.
std::u16string BytesToWide(std::string_view bytes, CodePage code_page) {
  const int number = SelectedCodePage(code_page);
  if (number == kUtf8CodePage) return posix::DecodeSystemText(bytes);
  const SingleByteTable* table = TableFor(number);
  std::u16string wide(bytes.size(), u'\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    wide[i] = table->to_wide[static_cast<unsigned char>(bytes[i])];
  }
  return wide;
}

// Every UTF-16 code unit the code page lacks becomes one "?".
std::string WideToBytes(std::u16string_view wide, CodePage code_page) {
  const int number = SelectedCodePage(code_page);
  if (number == kUtf8CodePage) return posix::EncodeSystemText(wide);
  const SingleByteTable* table = TableFor(number);
  std::string bytes(wide.size(), '?');
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const auto found = table->to_byte.find(wide[i]);
    if (found != table->to_byte.end()) bytes[i] = found->second;
  }
  return bytes;
}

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

// The system form of an environment name, or empty when no variable can have it.
std::string EnvironmentName(std::u16string_view name) {
  std::string bytes = posix::EncodeSystemText(name);
  if (bytes.find('=') != std::string::npos || bytes.find('\0') != std::string::npos) return {};
  return bytes;
}

}  // namespace

std::u16string GetEnvironmentValue(std::u16string_view name) {
  const std::string bytes = EnvironmentName(name);
  if (bytes.empty()) return {};
  const char* value = std::getenv(bytes.c_str());
  return value == nullptr ? std::u16string() : posix::DecodeSystemText(value);
}

void SetEnvironmentValue(std::u16string_view name, std::u16string_view value, bool unset) {
  const std::string bytes = EnvironmentName(name);
  if (bytes.empty()) return;
  if (unset) {
    unsetenv(bytes.c_str());
  } else {
    setenv(bytes.c_str(), posix::EncodeSystemText(value).c_str(), 1);
  }
}

}  // namespace zeltar::platform

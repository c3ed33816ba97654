// Win32 backend: the ANSI and OEM code pages of the system and the conversions
// between them and UTF-16.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace zeltar::platform {
namespace {

UINT ToCodePage(CodePage code_page) { return code_page == CodePage::kOem ? CP_OEMCP : CP_ACP; }

}  // namespace

std::uint32_t CodePageNumber(CodePage code_page) {
  return code_page == CodePage::kOem ? ::GetOEMCP() : ::GetACP();
}

// Windows takes its code pages from the system locale alone.
CodePageOrigin DescribeCodePageOrigin(CodePage) { return {}; }

std::u16string BytesToWide(std::string_view bytes, CodePage code_page) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return {};
  }
  UINT cp = ToCodePage(code_page);
  DWORD flags = MB_PRECOMPOSED;
  int count = static_cast<int>(bytes.size());
  int units = ::MultiByteToWideChar(cp, flags, bytes.data(), count, nullptr, 0);
  if (units == 0 && ::GetLastError() == ERROR_INVALID_FLAGS) {
    // A system whose code page is UTF-8 takes no flags at all.
    flags = 0;
    units = ::MultiByteToWideChar(cp, flags, bytes.data(), count, nullptr, 0);
  }
  if (units <= 0) return {};
  // UTF-16 in place: wchar_t is a UTF-16 unit on Windows.
  std::u16string wide(static_cast<std::size_t>(units), u'\0');
  units = ::MultiByteToWideChar(cp, flags, bytes.data(), count,
                                reinterpret_cast<wchar_t*>(wide.data()), units);
  wide.resize(static_cast<std::size_t>(std::max(units, 0)));
  return wide;
}

// By number: Wine's IsDBCSLeadByteEx knows no CP_OEMCP.
bool IsLeadByte(char byte, CodePage code_page) {
  return ::IsDBCSLeadByteEx(CodePageNumber(code_page), static_cast<BYTE>(byte)) != FALSE;
}

// Best fit would turn a character the code page lacks into a look-alike
// (U+0141 "odz" into "Lodz", a fullwidth "/I" into the option /I), naming
// another file: WC_NO_BEST_FIT_CHARS gives the default character instead.
// 65001 and a few others (50220, 54936, ...) take no such flag.
std::string WideToBytes(std::u16string_view wide, CodePage code_page) {
  if (wide.empty() || wide.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return {};
  }
  UINT cp = ToCodePage(code_page);
  const auto* units = reinterpret_cast<const wchar_t*>(wide.data());
  int count = static_cast<int>(wide.size());
  DWORD flags = WC_NO_BEST_FIT_CHARS;
  const char* default_char = "?";
  if (CodePageNumber(code_page) == CP_UTF8) {
    flags = 0;
    default_char = nullptr;
  }
  int bytes = ::WideCharToMultiByte(cp, flags, units, count, nullptr, 0, default_char, nullptr);
  if (bytes == 0 && flags != 0 &&
      (::GetLastError() == ERROR_INVALID_FLAGS || ::GetLastError() == ERROR_INVALID_PARAMETER)) {
    flags = 0;
    default_char = nullptr;
    bytes = ::WideCharToMultiByte(cp, flags, units, count, nullptr, 0, nullptr, nullptr);
  }
  if (bytes <= 0) return {};
  std::string text(static_cast<std::size_t>(bytes), '\0');
  bytes = ::WideCharToMultiByte(cp, flags, units, count, text.data(), bytes, default_char, nullptr);
  if (bytes <= 0) return {};
  text.resize(static_cast<std::size_t>(bytes));
  return text;
}

}  // namespace zeltar::platform

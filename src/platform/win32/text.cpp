// Win32 backend: text line ends, upper-casing, environment.
#include <algorithm>
#include <string>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace zeltar::platform {

using win32::FromWide;
using win32::ToWide;

bool LoneLineFeedEndsLine() { return false; }

std::string_view TextLineEnd() { return "\r\n"; }

char PrefixSeparator() { return '\\'; }

std::u16string UpperWide(std::u16string_view wide) {
  std::wstring buffer = ToWide(wide);
  for (std::size_t done = 0; done < buffer.size();) {
    // CharUpperBuffW takes its count as a DWORD, so the text goes through in pieces of at most
    // kMaxTransfer units, each changed in place; empty text skips the loop.
    DWORD chunk = static_cast<DWORD>(std::min(buffer.size() - done, win32::kMaxTransfer));
    ::CharUpperBuffW(buffer.data() + done, chunk);
    done += chunk;
  }
  return FromWide(buffer.data(), buffer.size());
}

std::u16string GetEnvironmentValue(std::u16string_view name) {
  std::wstring wide_name = ToWide(name);
  std::wstring value(256, L'\0');
  // For a value of 300 units the first call returns 301 and the buffer grows to that; the second
  // returns 300, which is less than 301, and ends the loop. A value that grows between two calls
  // just takes another round.
  for (;;) {
    DWORD size = static_cast<DWORD>(value.size());
    ::SetLastError(ERROR_SUCCESS);
    DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    if (length == 0) return {};  // not set, or set to empty text
    if (length < size) return FromWide(value.data(), length);
    value.assign(length, L'\0');  // too small: `length` counts the terminating NUL
  }
}

// With `unset` a null pointer removes the variable, whatever `value` holds.
void SetEnvironmentValue(std::u16string_view name, std::u16string_view value, bool unset) {
  std::wstring wide_name = ToWide(name);
  std::wstring wide_value = ToWide(value);
  ::SetEnvironmentVariableW(wide_name.c_str(), unset ? nullptr : wide_value.c_str());
}

}  // namespace zeltar::platform

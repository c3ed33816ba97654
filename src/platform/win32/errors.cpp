// Win32 backend: the one mapping from GetLastError() to the layer's errors, and their text.
#include <string>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace zeltar::platform {
namespace win32 {

// Sorts a Win32 error code into the kinds that callers tell apart and keeps the code beside the
// kind. A code without a case, such as ERROR_WRITE_FAULT, comes out as kIo. The text for a code is
// the system's own message in UTF-8, or the bare number when there is none.
Status StatusFromCode(DWORD code) {
  Error error = Error::kIo;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      error = Error::kNotFound;
      break;
    case ERROR_PATH_NOT_FOUND:
      error = Error::kPathNotFound;
      break;
    case ERROR_ACCESS_DENIED:
      error = Error::kAccessDenied;
      break;
    case ERROR_SHARING_VIOLATION:
      error = Error::kSharingViolation;
      break;
    case ERROR_INVALID_NAME:
      error = Error::kInvalidName;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      error = Error::kDiskFull;
      break;
    default:
      break;
  }
  return {error, static_cast<int>(code)};
}

}  // namespace win32

std::string DescribeNativeError(int native) {
  wchar_t* message = nullptr;
  // With ALLOCATE_BUFFER the system stores a new buffer's address in `message`, hence the cast;
  // LocalFree must release it.
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(native), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text;
  if (length != 0 && message != nullptr) {
    // Messages end in CR LF; a diagnostic reads better without them.
    while (length > 0 && (message[length - 1] == L'\r' || message[length - 1] == L'\n' ||
                          message[length - 1] == L' ')) {
      --length;
    }
    // Measures first: with an explicit length no NUL is counted, and a message trimmed to nothing
    // gives 0.
    int bytes = ::WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(length), nullptr, 0,
                                      nullptr, nullptr);
    if (bytes > 0) {
      text.resize(static_cast<std::size_t>(bytes));
      ::WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(length), text.data(), bytes,
                            nullptr, nullptr);
    }
  }
  if (message != nullptr) ::LocalFree(message);
  // Unsigned, as the code was a DWORD: -1 gives "error 4294967295".
  if (text.empty()) text = "error " + std::to_string(static_cast<unsigned>(native));
  return text;
}

}  // namespace zeltar::platform

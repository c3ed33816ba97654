// Win32 backend of the platform layer: the real Windows operations, W functions only.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fault_seam.h"
#include "platform/platform.h"
#include "platform/windows_rules.h"

namespace zeltar::platform {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide text is UTF-16");

// Largest single transfer handed to ReadFile and WriteFile (their counts are DWORDs).
constexpr std::size_t kMaxTransfer = 1u << 30;

// The one mapping from GetLastError() to the failures the archiver tells apart.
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

Status LastError() { return StatusFromCode(::GetLastError()); }

HANDLE ToHandle(FileHandle file) { return reinterpret_cast<HANDLE>(file.value); }

// A NUL-terminated copy for the W functions.
std::wstring ToWide(std::u16string_view text) {
  return std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.size());
}

std::u16string FromWide(const wchar_t* text, std::size_t size) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), size);
}

UINT ToCodePage(CodePage code_page) { return code_page == CodePage::kOem ? CP_OEMCP : CP_ACP; }

}  // namespace

std::string DescribeNativeError(int native) {
  wchar_t* message = nullptr;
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
    int bytes = ::WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(length), nullptr, 0,
                                      nullptr, nullptr);
    if (bytes > 0) {
      text.resize(static_cast<std::size_t>(bytes));
      ::WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(length), text.data(), bytes,
                            nullptr, nullptr);
    }
  }
  if (message != nullptr) ::LocalFree(message);
  if (text.empty()) text = "error " + std::to_string(static_cast<unsigned>(native));
  return text;
}

namespace {

// Every handle OpenFile gave out and CloseFile has not closed yet: a sharing
// violation is this process's own when one of them is on the refused file.
std::vector<HANDLE> g_open_handles;

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// Whether a handle of this process is open on the file `name`. An open that
// asks for no data access is never refused by share modes, so the file's
// identity can be learnt while the handle that refuses it is open.
bool HeldByThisProcess(const std::wstring& name) {
  HANDLE probe = ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION wanted;
  const bool known = ::GetFileInformationByHandle(probe, &wanted) != 0;
  ::CloseHandle(probe);
  if (!known) return false;
  for (HANDLE open : g_open_handles) {
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileInformationByHandle(open, &info) && SameFile(info, wanted)) return true;
  }
  return false;
}

// Records a handle given out; false (and nothing recorded) without memory.
bool RecordHandle(HANDLE handle) {
  try {
    g_open_handles.push_back(handle);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void ForgetHandle(HANDLE handle) {
  auto found = std::find(g_open_handles.begin(), g_open_handles.end(), handle);
  if (found != g_open_handles.end()) g_open_handles.erase(found);
}

}  // namespace

Status OpenFile(std::u16string_view name, Access access, Share share, Disposition disposition,
                FileHandle* file) {
  *file = FileHandle{};
  if (Status fault = AskFaultHook(SysOp::kOpen, FileHandle{}); !fault.ok()) return fault;
  // CreateFileW would stop at an embedded NUL and open a different file; an
  // empty name names no file at all.
  if (name.empty() || name.find(u'\0') != std::u16string_view::npos) {
    return StatusFromCode(ERROR_INVALID_NAME);
  }
  DWORD desired = access == Access::kReadWrite ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
  DWORD share_mode = 0;
  if (share == Share::kRead) share_mode = FILE_SHARE_READ;
  if (share == Share::kReadWrite) share_mode = FILE_SHARE_READ | FILE_SHARE_WRITE;
  DWORD creation = disposition == Disposition::kOpenAlways ? OPEN_ALWAYS : OPEN_EXISTING;
  std::wstring wide_name = ToWide(name);
  HANDLE handle = ::CreateFileW(wide_name.c_str(), desired, share_mode, nullptr, creation,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    Status status = LastError();
    if (status.error == Error::kSharingViolation)
      status.by_this_process = HeldByThisProcess(wide_name);
    return status;
  }
  if (!RecordHandle(handle)) {
    ::CloseHandle(handle);
    return StatusFromCode(ERROR_NOT_ENOUGH_MEMORY);
  }
  file->value = reinterpret_cast<std::intptr_t>(handle);
  return {};
}

Status OpenDiskFile(std::u16string_view name, Access access, Share share, Disposition disposition,
                    FileHandle* file) {
  Status status = OpenFile(name, access, share, disposition, file);
  if (!status.ok()) return status;
  // A device (COM1, AUX, CON, NUL, a pipe) opens like a file; reading it could
  // block or never end.
  if (::GetFileType(ToHandle(*file)) != FILE_TYPE_DISK) {
    ForgetHandle(ToHandle(*file));
    ::CloseHandle(ToHandle(*file));
    *file = FileHandle{};
    return {Error::kNotDiskFile, 0};
  }
  return {};
}

Status ReadFile(FileHandle file, void* buffer, std::size_t size, std::size_t* transferred) {
  *transferred = 0;
  if (Status fault = AskFaultHook(SysOp::kRead, file); !fault.ok()) return fault;
  auto* bytes = static_cast<char*>(buffer);
  while (*transferred < size) {
    DWORD want = static_cast<DWORD>(std::min(size - *transferred, kMaxTransfer));
    DWORD got = 0;
    if (!::ReadFile(ToHandle(file), bytes + *transferred, want, &got, nullptr)) return LastError();
    *transferred += got;
    if (got == 0) break;  // end of the file
  }
  return {};
}

Status WriteFile(FileHandle file, const void* buffer, std::size_t size, std::size_t* transferred) {
  *transferred = 0;
  if (Status fault = AskFaultHook(SysOp::kWrite, file); !fault.ok()) return fault;
  const auto* bytes = static_cast<const char*>(buffer);
  while (*transferred < size) {
    DWORD want = static_cast<DWORD>(std::min(size - *transferred, kMaxTransfer));
    DWORD put = 0;
    if (!::WriteFile(ToHandle(file), bytes + *transferred, want, &put, nullptr)) return LastError();
    *transferred += put;
    if (put == 0) return StatusFromCode(ERROR_WRITE_FAULT);  // no progress: never loop forever
  }
  return {};
}

Status SeekFile(FileHandle file, std::int64_t offset) {
  if (Status fault = AskFaultHook(SysOp::kSeek, file); !fault.ok()) return fault;
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  if (!::SetFilePointerEx(ToHandle(file), distance, nullptr, FILE_BEGIN)) return LastError();
  return {};
}

Status FileSize(FileHandle file, std::int64_t* size) {
  *size = 0;
  if (Status fault = AskFaultHook(SysOp::kSize, file); !fault.ok()) return fault;
  LARGE_INTEGER length;
  if (!::GetFileSizeEx(ToHandle(file), &length)) return LastError();
  *size = length.QuadPart;
  return {};
}

void CloseFile(FileHandle file) {
  if (!file.valid()) return;
  if (!AskFaultHook(SysOp::kClose, file).ok()) return;  // a failed close leaves it open
  ForgetHandle(ToHandle(file));
  ::CloseHandle(ToHandle(file));
}

namespace {

OVERLAPPED AtOffset(std::int64_t offset) {
  OVERLAPPED overlapped = {};
  overlapped.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
  overlapped.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return overlapped;
}

std::int64_t Nanoseconds(std::int64_t hundreds) { return hundreds * 100; }

std::int64_t Nanoseconds(FILETIME time) {
  return Nanoseconds(static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime));
}

}  // namespace

Status ReadFileAt(FileHandle file, std::int64_t offset, void* buffer, std::size_t size,
                  std::size_t* transferred) {
  *transferred = 0;
  if (Status fault = AskFaultHook(SysOp::kRead, file); !fault.ok()) return fault;
  if (offset < 0) return StatusFromCode(ERROR_NEGATIVE_SEEK);
  auto* bytes = static_cast<char*>(buffer);
  while (*transferred < size) {
    DWORD want = static_cast<DWORD>(std::min(size - *transferred, kMaxTransfer));
    DWORD got = 0;
    // A synchronous handle reads at the OVERLAPPED offset and waits for it.
    OVERLAPPED at = AtOffset(offset + static_cast<std::int64_t>(*transferred));
    if (!::ReadFile(ToHandle(file), bytes + *transferred, want, &got, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return LastError();
    }
    *transferred += got;
    if (got == 0) break;  // end of the file
  }
  return {};
}

Status WriteFileAt(FileHandle file, std::int64_t offset, const void* buffer, std::size_t size,
                   std::size_t* transferred) {
  *transferred = 0;
  if (Status fault = AskFaultHook(SysOp::kWrite, file); !fault.ok()) return fault;
  if (offset < 0) return StatusFromCode(ERROR_NEGATIVE_SEEK);
  const auto* bytes = static_cast<const char*>(buffer);
  while (*transferred < size) {
    DWORD want = static_cast<DWORD>(std::min(size - *transferred, kMaxTransfer));
    DWORD put = 0;
    OVERLAPPED at = AtOffset(offset + static_cast<std::int64_t>(*transferred));
    if (!::WriteFile(ToHandle(file), bytes + *transferred, want, &put, &at)) return LastError();
    *transferred += put;
    if (put == 0) return StatusFromCode(ERROR_WRITE_FAULT);  // no progress: never loop forever
  }
  return {};
}

Status QueryFileStamp(FileHandle file, FileStamp* stamp) {
  *stamp = FileStamp{};
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(ToHandle(file), &info)) return LastError();
  FILE_BASIC_INFO basic;
  if (!::GetFileInformationByHandleEx(ToHandle(file), FileBasicInfo, &basic, sizeof basic)) {
    return LastError();
  }
  stamp->volume = info.dwVolumeSerialNumber;
  // NTFS file numbers carry a sequence number that changes when one is reused.
  stamp->file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp->size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                          info.nFileSizeLow);
  stamp->modified = Nanoseconds(info.ftLastWriteTime);
  stamp->changed = Nanoseconds(basic.ChangeTime.QuadPart);
  return {};
}

std::uint32_t CodePageNumber(CodePage code_page) {
  return code_page == CodePage::kOem ? ::GetOEMCP() : ::GetACP();
}

bool LoneLineFeedEndsLine() { return false; }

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
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  units = ::MultiByteToWideChar(cp, flags, bytes.data(), count, wide.data(), units);
  return FromWide(wide.data(), static_cast<std::size_t>(std::max(units, 0)));
}

std::string WideToBytes(std::u16string_view wide, CodePage code_page) {
  if (wide.empty() || wide.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return {};
  }
  UINT cp = ToCodePage(code_page);
  const auto* units = reinterpret_cast<const wchar_t*>(wide.data());
  int count = static_cast<int>(wide.size());
  int bytes = ::WideCharToMultiByte(cp, 0, units, count, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string text(static_cast<std::size_t>(bytes), '\0');
  bytes = ::WideCharToMultiByte(cp, 0, units, count, text.data(), bytes, nullptr, nullptr);
  if (bytes <= 0) return {};
  text.resize(static_cast<std::size_t>(bytes));
  return text;
}

std::u16string UpperWide(std::u16string_view wide) {
  std::wstring buffer = ToWide(wide);
  for (std::size_t done = 0; done < buffer.size();) {
    DWORD chunk = static_cast<DWORD>(std::min(buffer.size() - done, kMaxTransfer));
    ::CharUpperBuffW(buffer.data() + done, chunk);
    done += chunk;
  }
  return FromWide(buffer.data(), buffer.size());
}

std::u16string GetEnvironmentValue(std::u16string_view name) {
  std::wstring wide_name = ToWide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(value.size());
    ::SetLastError(ERROR_SUCCESS);
    DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    if (length == 0) return {};  // not set, or set to empty text
    if (length < size) return FromWide(value.data(), length);
    value.assign(length, L'\0');  // too small: `length` counts the terminating NUL
  }
}

void SetEnvironmentValue(std::u16string_view name, std::u16string_view value, bool unset) {
  std::wstring wide_name = ToWide(name);
  std::wstring wide_value = ToWide(value);
  ::SetEnvironmentVariableW(wide_name.c_str(), unset ? nullptr : wide_value.c_str());
}

std::int64_t AvailablePhysicalMemory() {
  constexpr std::int64_t kLimit = 2147483647;
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof(status);
  // The query does not fail on a real system; should it, the usual figure (the limit) stands.
  if (!::GlobalMemoryStatusEx(&status)) return kLimit;
  return status.ullAvailPhys >= static_cast<DWORDLONG>(kLimit)
             ? kLimit
             : static_cast<std::int64_t>(status.ullAvailPhys);
}

LocalTime CurrentLocalTime() {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

void InitProcess(int, char**) {
  // The command line is read from GetCommandLineW, which keeps the program's
  // own quoting; the runtime's argv has already lost it.
}

std::u16string CommandTail() {
  const wchar_t* line = ::GetCommandLineW();
  if (line == nullptr) return {};
  return RemoveProgramName(FromWide(line, std::wcslen(line)));
}

void IgnoreConsoleInterrupts() { ::SetConsoleCtrlHandler(nullptr, TRUE); }

// Windows has no file-size signal: a write past a quota simply fails.
void IgnoreFileSizeLimitSignal() {}

Status RunProcess(std::u16string_view command_line, std::uint32_t* exit_code,
                  std::u16string* program) {
  *exit_code = 0;
  // CreateProcessW may write into the command line, so it gets a private copy.
  std::wstring line = ToWide(command_line);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS,
                        nullptr, nullptr, &startup, &process)) {
    return LastError();
  }
  ::CloseHandle(process.hThread);
  if (program != nullptr) {
    // The image that started, as the system found it: never argument text.
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    if (::QueryFullProcessImageNameW(process.hProcess, 0, image.data(), &size)) {
      *program = FromWide(image.data(), size);
    } else {
      program->clear();
    }
  }
  Status status;
  DWORD code = 0;
  if (::WaitForSingleObject(process.hProcess, INFINITE) == WAIT_FAILED ||
      !::GetExitCodeProcess(process.hProcess, &code)) {
    status = LastError();
  }
  ::CloseHandle(process.hProcess);
  *exit_code = code;
  return status;
}

std::string_view BackendName() { return "win32"; }

// Stamps here are the file's own times and number, with nothing to choose.
void SetStampGuard(StampGuard) {}

}  // namespace zeltar::platform

// Win32 backend: opening files (names, sharing, type), reading, writing,
// seeking, sizing and closing them.
#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/fault_seam.h"
#include "platform/platform.h"
#include "platform/win32/internal.h"

#include <winioctl.h>

namespace zeltar::platform {
namespace {

using win32::kMaxTransfer;
using win32::LastError;
using win32::StatusFromCode;
using win32::ToHandle;

OVERLAPPED AtOffset(std::int64_t offset) {
  OVERLAPPED overlapped = {};
  overlapped.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
  overlapped.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return overlapped;
}

// Whether the handle is on a volume or a disk rather than on a file: only
// they answer the disk-length query. Wine answers it for none, and gives a raw
// device no file information, which every file of a file system has.
bool IsVolumeOrDisk(HANDLE handle) {
  GET_LENGTH_INFORMATION length;
  DWORD returned = 0;
  if (::DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length,
                        &returned, nullptr)) {
    return true;
  }
  BY_HANDLE_FILE_INFORMATION info;
  return !::GetFileInformationByHandle(handle, &info);
}

// One ReadFile or WriteFile call, through the test seam: a fault may fail it
// before it moves anything, cut its count, or tear a write (its bytes land,
// then it fails). Windows has no interrupted calls: kInterrupted changes
// nothing. Gives the failure, the system's or the injected one.
Fault AskCut(SysOp op, FileHandle file, DWORD* want) {
  const Fault fault = AskSysCallFault(op, file);
  if ((fault.kind == Fault::Kind::kShort || fault.kind == Fault::Kind::kTorn) && *want > 0) {
    *want = static_cast<DWORD>(std::clamp<std::size_t>(fault.bytes, 1, *want));
  }
  return fault;
}

Status Injected(const Fault& fault) {
  return fault.status.ok() ? StatusFromCode(ERROR_WRITE_FAULT) : fault.status;
}

Status ReadCall(FileHandle file, void* buffer, DWORD want, DWORD* got, OVERLAPPED* at) {
  *got = 0;
  const Fault fault = AskCut(SysOp::kRead, file, &want);
  if (fault.kind == Fault::Kind::kFail || fault.kind == Fault::Kind::kTorn) return Injected(fault);
  if (!::ReadFile(ToHandle(file), buffer, want, got, at)) return LastError();
  return {};
}

Status WriteCall(FileHandle file, const void* buffer, DWORD want, DWORD* put, OVERLAPPED* at) {
  *put = 0;
  const Fault fault = AskCut(SysOp::kWrite, file, &want);
  if (fault.kind == Fault::Kind::kFail) return Injected(fault);
  if (!::WriteFile(ToHandle(file), buffer, want, put, at)) return LastError();
  if (fault.kind == Fault::Kind::kTorn) {
    *put = 0;  // the caller hears of a failure, not of the bytes that landed
    return Injected(fault);
  }
  return {};
}

}  // namespace

Status OpenFile(std::u16string_view name, Access access, Share share, Disposition disposition,
                FileHandle* file, bool* created, std::int64_t* length) {
  *file = FileHandle{};
  if (created != nullptr) *created = false;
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
  if (share == Share::kReadWriteDelete) {
    share_mode = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  }
  DWORD creation = disposition == Disposition::kOpenAlways ? OPEN_ALWAYS : OPEN_EXISTING;
  // CreateFileW wants the name ended by a NUL: it is copied into a buffer
  // whose memory serves one open after another; that of a long name is given
  // back when its open is over.
  thread_local std::wstring wide_name;
  struct GiveBackLong {
    std::wstring* name;
    ~GiveBackLong() {
      if (name->capacity() > 4096) std::wstring().swap(*name);
    }
  } give_back{&wide_name};
  wide_name.assign(reinterpret_cast<const wchar_t*>(name.data()), name.size());
  HANDLE handle = ::CreateFileW(wide_name.c_str(), desired, share_mode, nullptr, creation,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  // OPEN_ALWAYS reports an existing file as ERROR_ALREADY_EXISTS on success.
  const bool made = handle != INVALID_HANDLE_VALUE && creation == OPEN_ALWAYS &&
                    ::GetLastError() != ERROR_ALREADY_EXISTS;
  if (handle == INVALID_HANDLE_VALUE) {
    Status status = LastError();
    if (status.error == Error::kSharingViolation)
      status.by_this_process = win32::HeldByThisProcess(wide_name);
    return status;
  }
  if (!win32::RecordHandle(handle)) {
    ::CloseHandle(handle);
    return StatusFromCode(ERROR_NOT_ENOUGH_MEMORY);
  }
  file->value = reinterpret_cast<std::intptr_t>(handle);
  if (created != nullptr) *created = made;
  if (length != nullptr) {
    Status size = FileSize(*file, length);
    if (!size.ok()) {
      CloseFile(*file);
      *file = FileHandle{};
      size.length_unknown = true;
      return size;
    }
  }
  return {};
}

// Windows enforces the share rule itself; the record serves only to tell the
// run's own refusals, which a record-only handle is not.
void MarkRecordOnlyHandle(FileHandle file) { win32::ForgetHandle(ToHandle(file)); }

Status OpenFileAsAnyProgram(std::u16string_view name, std::string_view access,
                            std::string_view share, FileHandle* file) {
  *file = FileHandle{};
  const auto flags = [](std::string_view letters, DWORD read, DWORD write, DWORD del) {
    DWORD bits = 0;
    if (letters.find('r') != std::string_view::npos) bits |= read;
    if (letters.find('w') != std::string_view::npos) bits |= write;
    if (letters.find('d') != std::string_view::npos) bits |= del;
    return bits;
  };
  const DWORD desired = flags(access, GENERIC_READ, GENERIC_WRITE, DELETE);
  const DWORD share_mode = flags(share, FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE);
  const std::wstring wide_name = win32::ToWide(name);
  HANDLE handle = ::CreateFileW(wide_name.c_str(), desired, share_mode, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  file->value = reinterpret_cast<std::intptr_t>(handle);
  return {};
}

Status OpenDiskFile(std::u16string_view name, Access access, Share share, Disposition disposition,
                    FileHandle* file) {
  Status status = OpenFile(name, access, share, disposition, file);
  if (!status.ok()) return status;
  // A device (COM1, AUX, CON, NUL, a pipe) opens like a file; reading it could
  // block or never end. A volume or a whole disk (\\.\C:, \\.\PhysicalDrive0)
  // is FILE_TYPE_DISK as well, but only they answer the disk-length query:
  // writing there would overwrite the file system.
  if (::GetFileType(ToHandle(*file)) != FILE_TYPE_DISK || IsVolumeOrDisk(ToHandle(*file))) {
    win32::ForgetHandle(ToHandle(*file));
    ::CloseHandle(ToHandle(*file));
    *file = FileHandle{};
    return {Error::kNotDiskFile, 0};
  }
  return {};
}

Status ReadFile(FileHandle file, void* buffer, std::size_t size, std::size_t* transferred) {
  *transferred = 0;
  auto* bytes = static_cast<char*>(buffer);
  while (*transferred < size) {
    DWORD want = static_cast<DWORD>(std::min(size - *transferred, kMaxTransfer));
    DWORD got = 0;
    if (Status status = ReadCall(file, bytes + *transferred, want, &got, nullptr); !status.ok()) {
      return status;
    }
    *transferred += got;
    if (got == 0) break;  // end of the file
  }
  return {};
}

Status WriteFile(FileHandle file, const void* buffer, std::size_t size, std::size_t* transferred) {
  *transferred = 0;
  const auto* bytes = static_cast<const char*>(buffer);
  while (*transferred < size) {
    DWORD want = static_cast<DWORD>(std::min(size - *transferred, kMaxTransfer));
    DWORD put = 0;
    if (Status status = WriteCall(file, bytes + *transferred, want, &put, nullptr); !status.ok()) {
      return status;
    }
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

Status FlushFile(FileHandle file) {
  if (Status fault = AskFaultHook(SysOp::kFlush, file); !fault.ok()) return fault;
  if (!::FlushFileBuffers(ToHandle(file))) return LastError();
  return {};
}

// The copy goes through the program's buffer here, and space is not reserved.
Status ReserveSpace(FileHandle, std::int64_t, std::int64_t) {
  return {Error::kIo, ERROR_NOT_SUPPORTED};
}

void ReleaseReservedSpace(FileHandle, std::int64_t, std::int64_t) {}

Status OpenCopyPipe(std::size_t, std::size_t, CopyPipe* pipe) {
  *pipe = CopyPipe{};
  return {Error::kIo, ERROR_NOT_SUPPORTED};
}

void CloseCopyPipe(CopyPipe* pipe) { *pipe = CopyPipe{}; }

Status ReadFileToPipe(FileHandle, CopyPipe, std::size_t, std::size_t* transferred) {
  *transferred = 0;
  return {Error::kNotDiskFile, ERROR_NOT_SUPPORTED};
}

Status ZerosToPipe(CopyPipe, std::size_t) { return {Error::kIo, ERROR_NOT_SUPPORTED}; }

Status WritePipeToFileAt(CopyPipe, FileHandle, std::int64_t, std::size_t,
                         std::size_t* transferred) {
  *transferred = 0;
  return {Error::kIo, ERROR_NOT_SUPPORTED};
}

Status CopyFileToFileAt(FileHandle, FileHandle, std::int64_t, std::size_t, std::size_t* transferred,
                        bool* target_failed) {
  *transferred = 0;
  *target_failed = false;
  return {Error::kNotDiskFile, ERROR_NOT_SUPPORTED};
}

void CloseFile(FileHandle file) {
  if (!file.valid()) return;
  if (!AskFaultHook(SysOp::kClose, file).ok()) return;  // a failed close leaves it open
  win32::ForgetHandle(ToHandle(file));
  ::CloseHandle(ToHandle(file));
}

Status ReadFileAt(FileHandle file, std::int64_t offset, void* buffer, std::size_t size,
                  std::size_t* transferred) {
  *transferred = 0;
  if (offset < 0) return StatusFromCode(ERROR_NEGATIVE_SEEK);
  auto* bytes = static_cast<char*>(buffer);
  while (*transferred < size) {
    DWORD want = static_cast<DWORD>(std::min(size - *transferred, kMaxTransfer));
    DWORD got = 0;
    // A synchronous handle reads at the OVERLAPPED offset and waits for it.
    OVERLAPPED at = AtOffset(offset + static_cast<std::int64_t>(*transferred));
    if (Status status = ReadCall(file, bytes + *transferred, want, &got, &at); !status.ok()) {
      if (status.native == ERROR_HANDLE_EOF) break;
      return status;
    }
    *transferred += got;
    if (got == 0) break;  // end of the file
  }
  return {};
}

Status WriteFileAt(FileHandle file, std::int64_t offset, const void* buffer, std::size_t size,
                   std::size_t* transferred) {
  *transferred = 0;
  if (offset < 0) return StatusFromCode(ERROR_NEGATIVE_SEEK);
  const auto* bytes = static_cast<const char*>(buffer);
  while (*transferred < size) {
    DWORD want = static_cast<DWORD>(std::min(size - *transferred, kMaxTransfer));
    DWORD put = 0;
    OVERLAPPED at = AtOffset(offset + static_cast<std::int64_t>(*transferred));
    if (Status status = WriteCall(file, bytes + *transferred, want, &put, &at); !status.ok()) {
      return status;
    }
    *transferred += put;
    if (put == 0) return StatusFromCode(ERROR_WRITE_FAULT);  // no progress: never loop forever
  }
  return {};
}

}  // namespace zeltar::platform

// Win32 backend: file stamps (QueryFileStamp), the file's own identity, length
// and times as GetFileInformationByHandle(Ex) report them.
#include <cstdint>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace zeltar::platform {
namespace {

std::int64_t Nanoseconds(std::int64_t hundreds) { return hundreds * 100; }

std::int64_t Nanoseconds(FILETIME time) {
  return Nanoseconds(static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime));
}

}  // namespace

Status QueryFileStamp(FileHandle file, FileStamp* stamp) {
  *stamp = FileStamp{};
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(win32::ToHandle(file), &info)) return win32::LastError();
  FILE_BASIC_INFO basic;
  if (!::GetFileInformationByHandleEx(win32::ToHandle(file), FileBasicInfo, &basic, sizeof basic)) {
    return win32::LastError();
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

Status QueryFileTimes(FileHandle file, FileStamp* stamp) { return QueryFileStamp(file, stamp); }

// Stamps here are the file's own times and number, with nothing to choose.
void SetStampGuard(StampGuard) {}

}  // namespace zeltar::platform

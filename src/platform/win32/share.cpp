// Win32 backend: the handles this process holds, by file identity, so that a
// sharing violation caused by the run itself is told from another process's.
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "platform/win32/internal.h"

namespace zeltar::platform::win32 {
namespace {

// Every handle OpenFile gave out and CloseFile has not closed yet.
std::vector<HANDLE> g_open_handles;

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

// An open that asks for no data access is never refused by share modes, so the
// file's identity can be learnt while the handle that refuses it is open.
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

}  // namespace zeltar::platform::win32

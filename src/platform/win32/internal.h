// Helpers shared by the Win32 backend's source files (not part of the layer's API).
#ifndef ZELTAR_PLATFORM_WIN32_INTERNAL_H_
#define ZELTAR_PLATFORM_WIN32_INTERNAL_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX  // the C++ headers may have set it already
#endif
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace zeltar::platform::win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide text is UTF-16");

// Largest single transfer handed to ReadFile and WriteFile (their counts are DWORDs).
inline constexpr std::size_t kMaxTransfer = 1u << 30;

// The one mapping from GetLastError() to the failures the archiver tells apart.
Status StatusFromCode(DWORD code);
inline Status LastError() { return StatusFromCode(::GetLastError()); }

inline HANDLE ToHandle(FileHandle file) { return reinterpret_cast<HANDLE>(file.value); }

// A NUL-terminated copy for the W functions.
inline std::wstring ToWide(std::u16string_view text) {
  return std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.size());
}

inline std::u16string FromWide(const wchar_t* text, std::size_t size) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), size);
}

// Whether a handle of this process is open on the file `name`: a sharing
// violation is then the run's own.
bool HeldByThisProcess(const std::wstring& name);

// Records a handle OpenFile gives out; false (and nothing recorded) without memory.
bool RecordHandle(HANDLE handle);

// Forgets a handle before it is closed.
void ForgetHandle(HANDLE handle);

// win32/change_watch.cpp: the change counts of watched files.
// PollWatches counts what every watch has reported since it last looked;
// WatchedChanges gives the count of the file (volume serial and file number)
// when it is watched; StartWatch sets a watch on the folder that holds the
// file open as `handle`, false where none can be had.
void PollWatches();
bool WatchedChanges(std::uint64_t volume, std::uint64_t file, std::uint64_t* changes);
bool StartWatch(HANDLE handle, std::uint64_t volume, std::uint64_t file);
// win32/stamps.cpp: the count of stamps without proof starts again.
void ForgetUnprovenStamps();

}  // namespace zeltar::platform::win32

#endif  // ZELTAR_PLATFORM_WIN32_INTERNAL_H_

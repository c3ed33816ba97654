// Win32 backend: change counts of files watched through their folders.
//
// ReadDirectoryChangesW reports every change of a folder's entries that any
// process makes through the file system: an entry made, removed or renamed,
// a write and a change of size. Each watched file has a watch on the folder
// that holds it, kept pending (overlapped) so that a change since the last
// look is known without waiting: every completion counts as a change of the
// file, whichever entry it names (an entry may be reported under its short
// name), and so does a lost report (a full buffer). The changes are counted
// by one serial number for all watches, so a new watch never gives a count
// that an earlier one gave.
//
// Our own writes are counted too: a caller compares two stamps taken at
// points between which it wrote nothing itself. A watch costs a folder
// handle and a pending request, closed with the process: stamps start one
// only for a file that the run stamps again and again without proof. The
// watches live in a few fixed slots, so that starting one, at whichever
// entry of a run, allocates nothing.
#include <cstdint>
#include <cwchar>

#include "platform/watch_end.h"
#include "platform/win32/internal.h"

namespace zeltar::platform::win32 {
namespace {

constexpr DWORD kReported = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                            FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
constexpr int kMostWatched = 4;
// A file whose full name is longer is not watched: its times alone prove.
constexpr DWORD kLongestName = 1024;

struct Watch {
  bool used = false;
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  wchar_t name[kLongestName];  // the file's full name when the watch began
  HANDLE folder = INVALID_HANDLE_VALUE;
  OVERLAPPED pending = {};
  alignas(DWORD) char reports[4096];
  std::uint64_t changes = 0;
  std::uint64_t began = 0;
};

Watch g_watches[kMostWatched];
std::uint64_t g_serial = 0;

bool Arm(Watch* watch) {
  return ::ReadDirectoryChangesW(watch->folder, watch->reports, sizeof watch->reports, FALSE,
                                 kReported, nullptr, &watch->pending, nullptr) != 0;
}

std::uint64_t FileNumber(const BY_HANDLE_FILE_INFORMATION& info) {
  return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// Whether the watch's name still gives the file it was set for.
bool StillThere(const Watch& watch) {
  HANDLE probe = ::CreateFileW(watch.name, FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool same = ::GetFileInformationByHandle(probe, &info) &&
                    info.dwVolumeSerialNumber == watch.volume && FileNumber(info) == watch.file;
  ::CloseHandle(probe);
  return same;
}

// Counts what the watch has reported since the last look and asks for more;
// false when it cannot go on: its folder is gone, or the file no longer has
// its name there (a file number freed and given to another file elsewhere
// must not take the watch along).
bool Poll(Watch* watch) {
  bool reported = false;
  while (::WaitForSingleObject(watch->pending.hEvent, 0) == WAIT_OBJECT_0) {
    reported = true;
    DWORD got = 0;
    // Reports, an empty buffer (some were lost) or a failure: each a change.
    static_cast<void>(::GetOverlappedResult(watch->folder, &watch->pending, &got, FALSE));
    watch->changes = ++g_serial;
    ::ResetEvent(watch->pending.hEvent);
    if (!Arm(watch)) return false;
  }
  return !reported || StillThere(*watch);
}

// The full name of the file open as `file` into `name`; false when it does
// not fit.
bool NameOf(HANDLE file, wchar_t (&name)[kLongestName]) {
  const DWORD length = ::GetFinalPathNameByHandleW(file, name, kLongestName, 0);
  return length > 0 && length < kLongestName;
}

void Close(Watch* watch) {
  ::CancelIoEx(watch->folder, &watch->pending);
  DWORD got = 0;
  static_cast<void>(::GetOverlappedResult(watch->folder, &watch->pending, &got, TRUE));
  ::CloseHandle(watch->folder);
  ::CloseHandle(watch->pending.hEvent);
  watch->used = false;
}

Watch* Find(std::uint64_t volume, std::uint64_t file) {
  for (Watch& watch : g_watches) {
    if (watch.used && watch.volume == volume && watch.file == file) return &watch;
  }
  return nullptr;
}

// A free slot, or the oldest watch's: its file's stamps prove by their
// times again.
Watch* FreeSlot() {
  Watch* oldest = &g_watches[0];
  for (Watch& watch : g_watches) {
    if (!watch.used) return &watch;
    if (watch.began < oldest->began) oldest = &watch;
  }
  Close(oldest);
  return oldest;
}

// The run's entries are done: the watches go now, so that no folder of
// theirs stays open while the run flushes, hands off and waits for the
// commands it starts (one of which may remove or move that folder).
void EndWatches() {
  for (Watch& watch : g_watches) {
    if (watch.used) Close(&watch);
  }
  ForgetUnprovenStamps();
}

}  // namespace

// A watch that cannot go on is dropped: its file's stamps prove by their
// times again, and its count is never given again.
void PollWatches() {
  for (Watch& watch : g_watches) {
    if (watch.used && !Poll(&watch)) Close(&watch);
  }
}

bool WatchedChanges(std::uint64_t volume, std::uint64_t file, std::uint64_t* changes) {
  const Watch* watch = Find(volume, file);
  if (watch == nullptr) return false;
  *changes = watch->changes;
  return true;
}

bool StartWatch(HANDLE file, std::uint64_t volume, std::uint64_t index) {
  if (Find(volume, index) != nullptr) return false;
  static const bool ended_with_the_entries = (OnEndOfChangeWatches(EndWatches), true);
  static_cast<void>(ended_with_the_entries);
  wchar_t name[kLongestName];
  if (!NameOf(file, name)) return false;
  wchar_t* last = std::wcsrchr(name, L'\\');
  if (last == nullptr) return false;
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return false;
  const wchar_t kept = last[1];
  last[1] = L'\0';  // the folder's name, for a moment
  HANDLE folder = ::CreateFileW(name, FILE_LIST_DIRECTORY,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                                nullptr);
  last[1] = kept;
  if (folder == INVALID_HANDLE_VALUE) {
    ::CloseHandle(event);
    return false;
  }
  Watch* watch = FreeSlot();
  watch->used = true;
  watch->volume = volume;
  watch->file = index;
  std::wmemcpy(watch->name, name, kLongestName);
  watch->folder = folder;
  watch->pending = OVERLAPPED{};
  watch->pending.hEvent = event;
  // A file moved away before the watch began would be watched in a folder
  // that no longer holds it; moved after, the watch reports it.
  wchar_t now[kLongestName];
  if (!Arm(watch)) {
    ::CloseHandle(folder);
    ::CloseHandle(event);
    watch->used = false;
    return false;
  }
  if (!NameOf(file, now) || std::wcscmp(now, name) != 0) {
    Close(watch);
    return false;
  }
  watch->changes = ++g_serial;
  watch->began = g_serial;
  return true;
}

}  // namespace zeltar::platform::win32

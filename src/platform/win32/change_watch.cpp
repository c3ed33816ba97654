// Win32 backend: change counts of files watched through their directories.
//
// ReadDirectoryChangesW reports every change of a directory's entries that
// any process makes through the file system: an entry made, removed or
// renamed, a write and a change of size. Each watched file has a watch on the
// directory that holds it, kept pending (overlapped) so that a change since
// the last look is known without waiting: every completion counts as a change
// of the file, whichever entry it names (an entry may be reported under its
// short name), and so does a lost report (a full buffer) or a failed watch.
// The changes are counted by one serial number for all watches, so a new
// watch never gives a count that an earlier one gave.
//
// Our own writes are counted too: a caller compares two stamps taken at
// points between which it wrote nothing itself. A watch costs a directory
// handle and a pending request, closed with the process: stamps start one
// only for a file that the run stamps again and again without proof.
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/internal.h"

namespace zeltar::platform::win32 {
namespace {

constexpr DWORD kReported = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                            FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
constexpr std::size_t kMostWatched = 4;

struct Watch {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  std::wstring path;  // the file's full name when the watch began
  HANDLE directory = INVALID_HANDLE_VALUE;
  OVERLAPPED pending = {};
  alignas(DWORD) char reports[4096];
  bool armed = false;  // a request is pending
  std::uint64_t changes = 0;
};

std::vector<std::unique_ptr<Watch>> g_watches;
std::uint64_t g_serial = 0;

bool Arm(Watch* watch) {
  watch->armed = ::ReadDirectoryChangesW(watch->directory, watch->reports, sizeof watch->reports,
                                         FALSE, kReported, nullptr, &watch->pending,
                                         nullptr) != 0;
  return watch->armed;
}

// Whether a report is waiting. Wine hands the system's reports on through its
// server: one wait may only bring a report in, so a second one looks again.
bool Reported(const Watch& watch) {
  for (int look = 0; look < 2; ++look) {
    if (::WaitForSingleObject(watch.pending.hEvent, 0) == WAIT_OBJECT_0) return true;
  }
  return false;
}

// Whether `path` still names the file with that identity.
bool StillThere(const Watch& watch) {
  HANDLE probe = ::CreateFileW(watch.path.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool same = ::GetFileInformationByHandle(probe, &info) &&
                    info.dwVolumeSerialNumber == watch.volume &&
                    ((static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow) ==
                        watch.file;
  ::CloseHandle(probe);
  return same;
}

// Counts what the watch has reported since the last look and asks for more;
// false when it cannot go on: its folder is gone, or the file no longer has
// its name there (a file number freed and given to another file elsewhere
// must not take the watch along).
bool Poll(Watch* watch) {
  bool reported = false;
  while (Reported(*watch)) {
    reported = true;
    DWORD got = 0;
    // Reports, an empty buffer (some were lost) or a failure: each a change.
    static_cast<void>(::GetOverlappedResult(watch->directory, &watch->pending, &got, FALSE));
    watch->changes = ++g_serial;
    ::ResetEvent(watch->pending.hEvent);
    if (!Arm(watch)) return false;
  }
  return !reported || StillThere(*watch);
}

// The full name of the file open as `file`, and the folder that holds it.
bool NameOf(HANDLE file, std::wstring* name, std::wstring* folder) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(file, path.data(),
                                                     static_cast<DWORD>(path.size()), 0);
    if (length == 0) return false;
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(length + 1);
  }
  const std::size_t last = path.find_last_of(L"\\/");
  if (last == std::wstring::npos) return false;
  *folder = path.substr(0, last + 1);
  *name = std::move(path);
  return true;
}

void Close(Watch* watch) {
  if (watch->armed) {
    ::CancelIoEx(watch->directory, &watch->pending);
    DWORD got = 0;
    static_cast<void>(::GetOverlappedResult(watch->directory, &watch->pending, &got, TRUE));
  }
  ::CloseHandle(watch->directory);
  ::CloseHandle(watch->pending.hEvent);
}

Watch* Find(std::uint64_t volume, std::uint64_t file) {
  for (const auto& watch : g_watches) {
    if (watch->volume == volume && watch->file == file) return watch.get();
  }
  return nullptr;
}

}  // namespace

// A watch that cannot go on is dropped: its file's stamps prove by their
// times again, and its count is never given again.
void PollWatches() {
  for (auto watch = g_watches.begin(); watch != g_watches.end();) {
    if (Poll(watch->get())) {
      ++watch;
    } else {
      Close(watch->get());
      watch = g_watches.erase(watch);
    }
  }
}

bool WatchedChanges(std::uint64_t volume, std::uint64_t file, std::uint64_t* changes) {
  Watch* watch = Find(volume, file);
  if (watch == nullptr) return false;
  *changes = watch->changes;
  return true;
}

bool StartWatch(HANDLE file, std::uint64_t volume, std::uint64_t index) {
  if (Find(volume, index) != nullptr) return false;
  try {
    g_watches.reserve(kMostWatched);  // the push below cannot fail then
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::wstring name, folder;
  if (!NameOf(file, &name, &folder)) return false;
  std::unique_ptr<Watch> watch(new (std::nothrow) Watch);
  if (!watch) return false;
  watch->volume = volume;
  watch->file = index;
  watch->path = name;
  watch->pending.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (watch->pending.hEvent == nullptr) return false;
  watch->directory = ::CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  // A file moved away before the watch began would be watched in a folder
  // that no longer holds it; moved after, the watch reports it.
  std::wstring name_now, folder_now;
  if (watch->directory == INVALID_HANDLE_VALUE || !Arm(watch.get()) ||
      !NameOf(file, &name_now, &folder_now) || name_now != name) {
    if (watch->directory != INVALID_HANDLE_VALUE) {
      Close(watch.get());
    } else {
      ::CloseHandle(watch->pending.hEvent);
    }
    return false;
  }
  watch->changes = ++g_serial;
  // The oldest watch makes room: its file's stamps prove by their times again.
  if (g_watches.size() >= kMostWatched) {
    Close(g_watches.front().get());
    g_watches.erase(g_watches.begin());
  }
  g_watches.push_back(std::move(watch));
  return true;
}

}  // namespace zeltar::platform::win32

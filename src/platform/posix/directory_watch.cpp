// POSIX backend, Linux only (inotify): watches on directories whose kept
// listings their times cannot guard yet.
//
// Right after a directory changed, its times prove nothing for a grain of its
// file system's stamps and a clock tick (two seconds on FAT), and a lookup in
// it would read it anew each time. Once a run has read one directory so
// often, a watch is set on it before its next read: while the watch reports
// nothing for it (no entry made, removed or renamed, the directory itself
// neither removed nor moved, no queue overflow), the listing read after the
// watch began still holds. A watch costs the process a wait at its end, as
// the change watch of files does: only a run that reads a directory again and
// again makes up for it. Changes made through the file system by other
// machines (network file systems) are not reported; nothing is kept there.
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "platform/posix/internal.h"

namespace zeltar::platform::posix {
namespace {

constexpr std::uint32_t kEntryChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::size_t kMostWatched = 8;

struct WatchedDirectory {
  int watch = -1;
  std::uint64_t events = 0;  // reported since the watch began
};

struct DirectoryWatches {
  int inotify = -2;  // -2: not tried yet, -1: not available
  std::vector<WatchedDirectory> watched;
};
DirectoryWatches g_directories;

// Marks the directory an event concerns; an overflow marks them all.
void MarkEvent(int watch, std::uint32_t mask) {
  for (WatchedDirectory& directory : g_directories.watched) {
    if (watch == directory.watch || (mask & IN_Q_OVERFLOW) != 0) ++directory.events;
  }
}

void ReadEvents() { ReadInotifyEvents(g_directories.inotify, MarkEvent); }

}  // namespace

int WatchDirectory(const char* path, std::uint64_t* since) {
  if (g_directories.inotify == -2) {
    g_directories.inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (g_directories.inotify < 0) g_directories.inotify = -1;
  }
  if (g_directories.inotify < 0 || g_directories.watched.size() >= kMostWatched) return -1;
  ReadEvents();
  const int watch = ::inotify_add_watch(g_directories.inotify, path, kEntryChanges);
  if (watch < 0) return -1;
  // The same directory watched again (inotify gives its watch back).
  for (const WatchedDirectory& directory : g_directories.watched) {
    if (directory.watch == watch) {
      *since = directory.events;
      return watch;
    }
  }
  g_directories.watched.push_back(WatchedDirectory{watch, 0});
  *since = 0;
  return watch;
}

bool DirectoryChangedSince(int watch, std::uint64_t since) {
  if (g_directories.inotify < 0) return true;
  ReadEvents();
  for (const WatchedDirectory& directory : g_directories.watched) {
    if (directory.watch == watch) return directory.events != since;
  }
  return true;
}

}  // namespace zeltar::platform::posix

// POSIX backend, Linux only (inotify): the change count of the file stamped last.
//
// The change count: one inotify watch, on the file that the stamps chose to
// watch last (posix/stamps.cpp: one the run stamps often without another
// proof), counts every change that any process makes to it through the file
// system (a write, a
// truncation, a change of its attributes or links, its deletion). Our own
// writes are counted too, so a caller compares two stamps taken at points
// between which it wrote nothing itself. The events of one stamp are read at
// the next, so nothing that happens in between is missed; a lost watch or a
// full queue counts as a change. Writes through a shared mapping and by other
// machines on a network file system are not reported; for those the change
// time remains.
//
// So every stamp reads the queue, also the one right after our own writes,
// though it only takes their events in. Leaving them queued for the next
// stamp would not be exact: the kernel folds an event into the last unread
// one when they are alike, so another program's write behind ours would leave
// the same single event in the queue as ours alone.
#include <sys/inotify.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>

#include "platform/posix/internal.h"
#include "platform/watch_end.h"

namespace zeltar::platform::posix {
namespace {

struct ChangeWatch {
  int inotify = -2;  // -2: not tried yet, -1: not available
  int watch = -1;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t changes = 0;
};
ChangeWatch g_watch;

// Counts an event of the watch; an overflow may have hidden one.
void CountEvent(int watch, std::uint32_t mask) {
  if (watch == g_watch.watch || (mask & IN_Q_OVERFLOW) != 0) ++g_watch.changes;
  if (watch == g_watch.watch && (mask & IN_IGNORED) != 0) g_watch.watch = -1;
}

void CountEvents() { ReadInotifyEvents(g_watch.inotify, CountEvent); }

// The run's entries are done: the watch goes now, so that its teardown
// overlaps the rest of the run; the instance stays open, since closing it
// would wait for that teardown.
void EndWatch() {
  if (g_watch.watch >= 0) ::inotify_rm_watch(g_watch.inotify, g_watch.watch);
  g_watch.watch = -1;
  ForgetUnprovenStamps();
}

}  // namespace

// An open directory of a watch would keep its file system busy while the
// run hands off: a chain command could not unmount it.
void EndRunWatches() {
  EndWatch();
  ForgetWatchedListings();
}

void ReadInotifyEvents(int inotify, void (*on_event)(int watch, std::uint32_t mask)) {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(inotify, buffer, sizeof buffer);
    if (got <= 0) return;  // EAGAIN: the queue is empty
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      on_event(event->wd, event->mask);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    // Room left for the longest event: everything queued so far has been read.
    constexpr ssize_t kLongestEvent = sizeof(inotify_event) + NAME_MAX + 1;
    if (got <= static_cast<ssize_t>(sizeof buffer) - kLongestEvent) return;
  }
}

bool CountChanges(int fd, const struct stat& info, std::uint64_t* changes) {
  if (g_watch.inotify == -2) {
    g_watch.inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (g_watch.inotify < 0) g_watch.inotify = -1;
    OnEndOfChangeWatches(EndRunWatches);
  }
  if (g_watch.inotify < 0) return false;
  CountEvents();
  if (g_watch.watch < 0 || g_watch.device != info.st_dev || g_watch.inode != info.st_ino) {
    if (g_watch.watch >= 0) ::inotify_rm_watch(g_watch.inotify, g_watch.watch);
    // The descriptor's own path names exactly its inode, whatever its name is now.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    g_watch.watch =
        ::inotify_add_watch(g_watch.inotify, path.c_str(), IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF);
    if (g_watch.watch < 0) return false;
    g_watch.device = info.st_dev;
    g_watch.inode = info.st_ino;
    ++g_watch.changes;  // a new watch never gives an earlier count
  }
  *changes = g_watch.changes;
  return true;
}

std::uint64_t CurrentChangeCount() { return g_watch.changes; }

bool Watching(const struct stat& info) {
  return g_watch.watch >= 0 && g_watch.device == info.st_dev && g_watch.inode == info.st_ino;
}

void StopWatching(const struct stat& info) {
  if (g_watch.watch >= 0 && g_watch.device == info.st_dev && g_watch.inode == info.st_ino) {
    ::inotify_rm_watch(g_watch.inotify, g_watch.watch);
    g_watch.watch = -1;
  }
}

}  // namespace zeltar::platform::posix

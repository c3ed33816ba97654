// POSIX backend, Linux only (dnotify): watches on directories whose kept
// listings their times cannot guard yet.
//
// Right after a directory changed, its times prove nothing for a grain of its
// file system's stamps and a clock tick (two seconds on FAT), and a lookup in
// it would read it anew each time. So the first such read sets a watch
// before it reads: while the watch reports nothing for the directory (no
// entry made, removed or renamed, no lost signal), the listing read after
// the watch began still holds.
//
// The watch is a directory notification (fcntl F_NOTIFY) on a descriptor of
// the directory, which reports to a real-time signal sent to the thread that
// set it, blocked there and taken in with sigtimedwait at every check: the
// kernel queues it within the call that makes the change, so a change made
// before the check is seen by it. Its marks belong to the kernel's one group
// for such notifications, which outlives the process: unlike an inotify
// instance, whose teardown waits out a grace period at the process's end,
// it costs the run nothing when it closes. The open descriptor also keeps the
// directory's inode from being given to another directory while it is
// watched. When the signal queue is full, the kernel sends SIGIO instead:
// that counts as a change of every watched directory. Changes made by other
// machines (network file systems) are not reported; no watch is set there.
//
// A watch stays while its listing is kept, and the watches together stand
// for the paths of their directories: an entry renamed, removed or made in a
// watched directory is an event of its watch, and a mount or unmount is a
// change of /proc/self/mountinfo. WatchesQuiet tells both with one poll, of a
// signalfd of the watches' signals (ready while one is queued for this
// thread) and of that file; every event, mount change, watch begun or ended
// moves the epoch on.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/posix/internal.h"
#include "platform/watch_end.h"

namespace zeltar::platform::posix {
namespace {

constexpr std::size_t kMostWatched = 8;

struct WatchedDirectory {
  int fd = -1;
  std::uint64_t events = 0;  // reported since the watch began
};

struct DirectoryWatches {
  bool set_up = false;
  // Set once the fields below are: a started program may read them from another thread.
  std::atomic<bool> available{false};
  pid_t thread = 0;   // the thread the signals go to
  int signal = 0;     // the real-time signal of the watches
  sigset_t signals;   // it and SIGIO
  sigset_t blocked;   // those of them blocked by the watches, not before
  std::vector<WatchedDirectory> watched;
  std::uint64_t epoch = 1;
  bool quiet_check_set_up = false;
  int signal_fd = -1;  // ready while a signal of the watches is queued
  int mounts_fd = -1;  // /proc/self/mountinfo, which polls POLLPRI after a mount change
};
DirectoryWatches g_directories;
thread_local bool t_watching = false;  // this is the thread the signals go to

// Blocks the watches' signals in this thread, once; false where they cannot be had.
bool SetUp() {
  if (g_directories.set_up) return g_directories.available;
  g_directories.set_up = true;
  g_directories.signal = SIGRTMIN + 5;
  if (g_directories.signal > SIGRTMAX) return false;
  sigemptyset(&g_directories.signals);
  sigaddset(&g_directories.signals, g_directories.signal);
  sigaddset(&g_directories.signals, SIGIO);
  sigset_t before;
  if (::pthread_sigmask(SIG_BLOCK, &g_directories.signals, &before) != 0) return false;
  sigemptyset(&g_directories.blocked);
  for (int signal : {g_directories.signal, SIGIO}) {
    if (sigismember(&before, signal) == 0) sigaddset(&g_directories.blocked, signal);
  }
  g_directories.thread = ::gettid();
  t_watching = true;
  OnEndOfChangeWatches(EndRunWatches);
  g_directories.available.store(true, std::memory_order_release);
  return true;
}

// Takes in every queued signal of the watches: each marks its directory; a
// SIGIO (a full queue) marks them all.
void ReadEvents() {
  const struct timespec no_wait = {0, 0};
  siginfo_t info;
  while (::sigtimedwait(&g_directories.signals, &info, &no_wait) > 0) {
    ++g_directories.epoch;
    for (WatchedDirectory& directory : g_directories.watched) {
      if (info.si_signo == SIGIO || info.si_fd == directory.fd) ++directory.events;
    }
  }
}

bool OnWatchingThread() { return t_watching; }

// Opens what WatchesQuiet polls, once; false where either cannot be had.
bool SetUpQuietCheck() {
  if (!g_directories.quiet_check_set_up) {
    g_directories.quiet_check_set_up = true;
    g_directories.signal_fd =
        ::signalfd(-1, &g_directories.signals, SFD_NONBLOCK | SFD_CLOEXEC);
    g_directories.mounts_fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (g_directories.signal_fd < 0 || g_directories.mounts_fd < 0) {
      if (g_directories.signal_fd >= 0) ::close(g_directories.signal_fd);
      if (g_directories.mounts_fd >= 0) ::close(g_directories.mounts_fd);
      g_directories.signal_fd = g_directories.mounts_fd = -1;
    }
    // Mounts changed before the file was opened are not told by it.
    ++g_directories.epoch;
  }
  return g_directories.signal_fd >= 0;
}

}  // namespace

int WatchDirectory(const char* path, const struct stat& state, std::uint64_t* since) {
  if (!SetUp() || !OnWatchingThread() || g_directories.watched.size() >= kMostWatched) return -1;
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Signals still queued for an earlier descriptor of this number are not its own.
  ReadEvents();
  struct stat opened;
  const struct f_owner_ex owner = {F_OWNER_TID, g_directories.thread};
  if (::fstat(fd, &opened) != 0 || opened.st_dev != state.st_dev ||
      opened.st_ino != state.st_ino || ::fcntl(fd, F_SETSIG, g_directories.signal) != 0 ||
      ::fcntl(fd, F_SETOWN_EX, &owner) != 0 ||
      ::fcntl(fd, F_NOTIFY, DN_CREATE | DN_DELETE | DN_RENAME | DN_MULTISHOT) != 0) {
    ::close(fd);
    return -1;
  }
  g_directories.watched.push_back(WatchedDirectory{fd, 0});
  ++g_directories.epoch;
  *since = 0;
  return fd;
}

bool DirectoryChangedSince(int watch, std::uint64_t since) {
  if (!OnWatchingThread()) return true;
  ReadEvents();
  for (const WatchedDirectory& directory : g_directories.watched) {
    if (directory.fd == watch) return directory.events != since;
  }
  return true;
}

void StopWatchingDirectory(int watch) {
  if (watch < 0) return;
  auto found = std::find_if(g_directories.watched.begin(), g_directories.watched.end(),
                            [&](const WatchedDirectory& directory) { return directory.fd == watch; });
  if (found == g_directories.watched.end()) return;
  g_directories.watched.erase(found);
  ::close(watch);
  ++g_directories.epoch;
}

std::uint64_t WatchEpoch() { return g_directories.epoch; }

bool WatchesQuiet() {
  if (!OnWatchingThread() || g_directories.watched.empty() || !SetUpQuietCheck()) return false;
  struct pollfd ready[2] = {{g_directories.signal_fd, POLLIN, 0},
                            {g_directories.mounts_fd, POLLPRI, 0}};
  const int count = ::poll(ready, 2, 0);
  if (count == 0) return true;
  if (count < 0 || ready[1].revents != 0) ++g_directories.epoch;
  if (count < 0 || ready[0].revents != 0) ReadEvents();
  return false;
}

void UnblockWatchSignals(sigset_t* mask) {
  if (!g_directories.available.load(std::memory_order_acquire)) return;
  for (int signal : {g_directories.signal, SIGIO}) {
    if (sigismember(&g_directories.blocked, signal) == 1) sigdelset(mask, signal);
  }
}

}  // namespace zeltar::platform::posix

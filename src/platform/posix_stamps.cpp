// POSIX backend: file stamps (QueryFileStamp), with the change watch, the
// generation, the grain of each device's time stamps, and the open's fstat
// kept for the first stamp. Told of writes and closes by NoteWrite and
// NoteClose alone.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#if __has_include(<linux/fs.h>)
#include <linux/fs.h>  // FS_IOC_GETVERSION
#endif
#include <linux/magic.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace zeltar::platform {
namespace {

// ---------------------------------------------------------------------------
// The fstat() of the open, kept for the first stamp asked of the handle, which
// reads the change count anyway: when no change has been reported since the
// last count, the open's answer is the file's state now (QueryFileStamp). Any
// write of this process drops every kept result (NoteWrite). A length query
// always asks the system: the source's length must include a change made
// after the open by a program that ignores share modes.
// ---------------------------------------------------------------------------

struct KeptInfo {
  int fd = -1;
  struct stat info;
};
// Two slots: a result that finds none free takes the first, and the one it
// pushes out only costs an fstat later.
KeptInfo g_kept[2];

void KeepInfo(int fd, const struct stat& info) {
  KeptInfo* slot = &g_kept[0];
  for (KeptInfo& kept : g_kept) {
    if (kept.fd == -1) {
      slot = &kept;
      break;
    }
  }
  slot->fd = fd;
  slot->info = info;
}

// The kept result of `fd`, given once; false when there is none.
bool TakeKeptInfo(int fd, struct stat* info) {
  for (KeptInfo& kept : g_kept) {
    if (kept.fd == fd) {
      *info = kept.info;
      kept.fd = -1;
      return true;
    }
  }
  return false;
}

void ForgetKeptInfo(int fd) {
  for (KeptInfo& kept : g_kept) {
    if (kept.fd == fd) kept.fd = -1;
  }
}

// After any write: whatever file it reached, no kept result may outlive it.
void ForgetAllKeptInfo() {
  for (KeptInfo& kept : g_kept) kept.fd = -1;
}

// ---------------------------------------------------------------------------
// What a stamp adds to fstat().
//
// The change count: one inotify watch, on the file stamped last, counts every
// change that any process makes to it through the file system (a write, a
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
//
// The generation: where no watch can be had (no inotify, no /proc), an inode
// number freed and given to a new file is told apart by its generation. It
// cannot change while a descriptor is open, so it is asked once per descriptor.
// ---------------------------------------------------------------------------

struct ChangeWatch {
  int inotify = -2;  // -2: not tried yet, -1: not available
  int watch = -1;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t changes = 0;
};
ChangeWatch g_watch;

// Reads the queued events and counts those of the watch.
void CountEvents() {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(g_watch.inotify, buffer, sizeof buffer);
    if (got <= 0) return;  // EAGAIN: the queue is empty
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->wd == g_watch.watch || (event->mask & IN_Q_OVERFLOW) != 0) ++g_watch.changes;
      if (event->wd == g_watch.watch && (event->mask & IN_IGNORED) != 0) g_watch.watch = -1;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    // Room left for the longest event: everything queued so far has been read.
    constexpr ssize_t kLongestEvent = sizeof(inotify_event) + NAME_MAX + 1;
    if (got <= static_cast<ssize_t>(sizeof buffer) - kLongestEvent) return;
  }
}

// The change count of the descriptor's file, watching it from now on; false
// when it cannot be watched.
bool CountChanges(int fd, const struct stat& info, std::uint64_t* changes) {
  if (g_watch.inotify == -2) {
    g_watch.inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (g_watch.inotify < 0) g_watch.inotify = -1;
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

struct KnownGeneration {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t generation = 0;
};
KnownGeneration g_generation;

std::uint64_t Generation(int fd, const struct stat& info) {
  if (g_generation.fd == fd && g_generation.device == info.st_dev &&
      g_generation.inode == info.st_ino) {
    return g_generation.generation;
  }
  std::uint64_t generation = 0;
#ifdef FS_IOC_GETVERSION
  int value = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &value) == 0) generation = static_cast<std::uint32_t>(value);
#endif
  g_generation = KnownGeneration{fd, info.st_dev, info.st_ino, generation};
  return generation;
}

void ForgetGeneration(int fd) {
  if (g_generation.fd == fd) g_generation = KnownGeneration{};
}

std::int64_t Nanoseconds(const struct timespec& time) {
  return std::int64_t{time.tv_sec} * 1000000000 + time.tv_nsec;
}

// A stamp's facts as the system gives them now, with the birth time where the
// file system reports one (-1 where not).
struct FreshInfo {
  struct stat info = {};
  std::int64_t born = -1;
};

bool Restat(int fd, FreshInfo* fresh) {
  struct statx found;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &found) < 0) {
    if (errno != ENOSYS) return false;
    fresh->born = -1;
    return ::fstat(fd, &fresh->info) == 0;
  }
  fresh->info = {};
  fresh->info.st_dev = makedev(found.stx_dev_major, found.stx_dev_minor);
  fresh->info.st_ino = static_cast<ino_t>(found.stx_ino);
  fresh->info.st_size = static_cast<off_t>(found.stx_size);
  fresh->info.st_mtim = {static_cast<time_t>(found.stx_mtime.tv_sec),
                         static_cast<long>(found.stx_mtime.tv_nsec)};
  fresh->info.st_ctim = {static_cast<time_t>(found.stx_ctime.tv_sec),
                         static_cast<long>(found.stx_ctime.tv_nsec)};
  fresh->born = (found.stx_mask & STATX_BTIME) != 0
                    ? std::int64_t{found.stx_btime.tv_sec} * 1000000000 + found.stx_btime.tv_nsec
                    : -1;
  return true;
}

// ---------------------------------------------------------------------------
// Where the stamps alone tell every change.
//
// Since Linux 6.13, ext4, XFS, btrfs and tmpfs keep multigrain time stamps: a
// change that follows a look at a file's stamps (any fstat) gets a change
// time of its own, never the one that look saw, even within one clock tick.
// On such a device the change time alone shows every write and truncation
// since the last stamp, exactly as the watch does, and the watch is left out:
// it costs a read of the queue per stamp and an event per write. The inode
// number freed by a deletion and given to a new file is then told apart by
// the birth time, which for the new file is later than any stamp of the old
// one (or by the generation where no birth time is reported).
//
// Decided once per device and run, from what the kernel reports, never from
// its version: the file system's type (statfs) must be one of those four,
// local ones that keep the stamps themselves, and the change times seen
// around this process's own writes must show the fine grain. Between a stamp
// and the next one of the same file, with a write of ours in between: an
// equal change time means coarse stamps (the write fell into the tick of the
// stamp), and the device keeps the watch; a later one by less than 900 us,
// which no clock that moves in ticks of 1 ms or more can give, counts for
// the fine grain, and two such make the device one whose stamps suffice.
// Anything else tells nothing; after 16 such pairs the watch stays. Until
// the decision, and on every other device, the watch guards as before.
// ---------------------------------------------------------------------------

enum class Grain { kUnknown, kFine, kCoarse };

struct DeviceGrain {
  dev_t device = 0;
  Grain grain = Grain::kUnknown;
  int fine_pairs = 0;
  int other_pairs = 0;
};
std::vector<DeviceGrain> g_devices;

// The change time seen by the last stamp, and whether we wrote to the file
// through that descriptor since.
struct ChangeTimeSeen {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t changed = 0;
  bool written = false;
};
ChangeTimeSeen g_seen;

StampGuard g_stamp_guard = StampGuard::kAuto;

bool KeepsFineStamps(int fd) {
  struct statfs info;
  if (::fstatfs(fd, &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

DeviceGrain& DeviceOf(int fd, dev_t device) {
  for (DeviceGrain& known : g_devices) {
    if (known.device == device) return known;
  }
  DeviceGrain& added = g_devices.emplace_back();
  added.device = device;
  if (!KeepsFineStamps(fd)) added.grain = Grain::kCoarse;
  return added;
}

constexpr std::int64_t kFinerThanAnyTick = 900000;  // ns
constexpr int kFinePairsNeeded = 2;
constexpr int kPairsTried = 16;

// Takes the change time a stamp of `fd` has just read, and with it the
// device's grain when a write of ours lies between it and the last one.
void NoteChangeTime(int fd, const struct stat& info) {
  const std::int64_t changed = Nanoseconds(info.st_ctim);
  if (g_seen.written && g_seen.fd == fd && g_seen.device == info.st_dev &&
      g_seen.inode == info.st_ino) {
    DeviceGrain& device = DeviceOf(fd, info.st_dev);
    if (device.grain == Grain::kUnknown) {
      const std::int64_t step = changed - g_seen.changed;
      if (step == 0) {
        device.grain = Grain::kCoarse;
      } else if (step > 0 && step < kFinerThanAnyTick) {
        if (++device.fine_pairs == kFinePairsNeeded) device.grain = Grain::kFine;
      } else if (++device.other_pairs == kPairsTried) {
        device.grain = Grain::kCoarse;
      }
    }
  }
  g_seen = ChangeTimeSeen{fd, info.st_dev, info.st_ino, changed, false};
}

// Whether the device's stamps alone guard the file; when they do, a watch on
// it has nothing left to do and is dropped.
bool StampsSuffice(int fd, const struct stat& info) {
  if (g_stamp_guard == StampGuard::kWatch) return false;
  if (DeviceOf(fd, info.st_dev).grain != Grain::kFine) return false;
  if (g_watch.watch >= 0 && g_watch.device == info.st_dev && g_watch.inode == info.st_ino) {
    ::inotify_rm_watch(g_watch.inotify, g_watch.watch);
    g_watch.watch = -1;
  }
  return true;
}

// After a write through `fd` that moved bytes.
void NoteOwnWrite(int fd) {
  if (g_seen.fd == fd) g_seen.written = true;
}

void ForgetChangeTime(int fd) {
  if (g_seen.fd == fd) g_seen = ChangeTimeSeen{};
}

}  // namespace

namespace posix {

void KeepOpenInfo(int fd, const struct stat& info) { KeepInfo(fd, info); }

void NoteWrite(int fd, std::size_t transferred) {
  ForgetAllKeptInfo();
  if (transferred > 0) NoteOwnWrite(fd);
}

void NoteClose(int fd) {
  ForgetGeneration(fd);
  ForgetChangeTime(fd);
  ForgetKeptInfo(fd);
}

}  // namespace posix

Status QueryFileStamp(FileHandle file, FileStamp* stamp) {
  *stamp = FileStamp{};
  const int fd = posix::Fd(file);
  FreshInfo fresh;
  struct stat info;
  const bool kept = TakeKeptInfo(fd, &info);
  if (!kept) {
    if (!Restat(fd, &fresh)) return posix::StatusFromErrno(errno);
    info = fresh.info;
  }
  NoteChangeTime(fd, info);
  if (StampsSuffice(fd, info)) {
    // The open's fstat came before the share check: only a stamp taken now
    // shows what was written until then.
    if (kept && !Restat(fd, &fresh)) return posix::StatusFromErrno(errno);
    info = fresh.info;
    stamp->generation =
        fresh.born >= 0 ? static_cast<std::uint64_t>(fresh.born) : Generation(fd, info);
  } else {
    const std::uint64_t counted_before = g_watch.changes;
    const bool watched = CountChanges(fd, info, &stamp->changes);
    // The open's fstat stands only while no change at all has been reported
    // since the last look (a new watch counts as one): the file is then as it
    // was before the open.
    if (kept && !(watched && stamp->changes == counted_before)) {
      if (!Restat(fd, &fresh)) return posix::StatusFromErrno(errno);
      info = fresh.info;
    }
    // A watched file cannot lose its number to another file unseen: the
    // deletion is counted. Only an unwatched one needs its generation.
    if (!watched) stamp->generation = Generation(fd, info);
  }
  stamp->volume = static_cast<std::uint64_t>(info.st_dev);
  stamp->file = static_cast<std::uint64_t>(info.st_ino);
  stamp->size = info.st_size;
  stamp->modified = Nanoseconds(info.st_mtim);
  stamp->changed = Nanoseconds(info.st_ctim);
  return {};
}

Status QueryFileTimes(FileHandle file, FileStamp* stamp) {
  *stamp = FileStamp{};
  FreshInfo fresh;
  if (!Restat(posix::Fd(file), &fresh)) return posix::StatusFromErrno(errno);
  stamp->volume = static_cast<std::uint64_t>(fresh.info.st_dev);
  stamp->file = static_cast<std::uint64_t>(fresh.info.st_ino);
  stamp->size = fresh.info.st_size;
  stamp->modified = Nanoseconds(fresh.info.st_mtim);
  stamp->changed = Nanoseconds(fresh.info.st_ctim);
  return {};
}

void SetStampGuard(StampGuard guard) { g_stamp_guard = guard; }

}  // namespace zeltar::platform

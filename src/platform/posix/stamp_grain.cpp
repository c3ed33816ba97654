// POSIX backend, Linux only (statfs magic numbers): whether a device's time
// stamps alone tell every change, decided per device from what it reports.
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
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace zeltar::platform {
namespace posix {
namespace {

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

}  // namespace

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

bool StampsSuffice(int fd, const struct stat& info) {
  if (g_stamp_guard == StampGuard::kWatch) return false;
  if (DeviceOf(fd, info.st_dev).grain != Grain::kFine) return false;
  StopWatching(info);
  return true;
}

void NoteOwnWrite(int fd) {
  if (g_seen.fd == fd) g_seen.written = true;
}

void ForgetChangeTime(int fd) {
  if (g_seen.fd == fd) g_seen = ChangeTimeSeen{};
}

}  // namespace posix

void SetStampGuard(StampGuard guard) { posix::g_stamp_guard = guard; }

}  // namespace zeltar::platform

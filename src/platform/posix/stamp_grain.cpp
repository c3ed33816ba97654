// POSIX backend, Linux only (statfs magic numbers): what a device's time
// stamps prove, decided per device from what it reports, and the clock the
// proofs read.
//
// A state (the times of a file or directory, looked at just after a read of
// the clock) proves that nothing has changed it since when every later change
// is certain to give it other times. Per device:
//
// - Network file systems (NFS, SMB/CIFS, FUSE, 9P, Ceph, AFS, Coda) prove
//   nothing: their client may answer a look from its attribute cache for
//   seconds, so a change made elsewhere shows late.
// - Multigrain stamps. Since Linux 6.13, ext4, XFS, btrfs and tmpfs give a
//   change that follows a look at the stamps (any stat) a change time of its
//   own, never the one that look saw, even within one clock tick. There
//   every state proves, the moment it is seen.
// - Elsewhere a change gets the time of the kernel's coarse clock (which
//   lags the real one by less than a tick, at most 10 ms) cut down to the
//   grain of the file system's stamps: 1 ns where they are fine, 10 ms on
//   exFAT, one second with 128-byte ext4 inodes, two seconds on FAT. A
//   change made after the look gets times later than the state's once these
//   lie a grain and a tick before the clock read before the look; a state
//   changed more recently may keep its times through another change and
//   proves nothing yet. The grain is the largest of the file system type's
//   own and the grain each time shows (a time of whole seconds may come from
//   a file system that keeps no less): so an ext4 with 128-byte inodes,
//   which statfs does not tell from another ext4, is known by its times, and
//   a fine time that happens to be round only makes its proof wait longer.
//
// Whether a device stamps multigrain is decided once per device and run, from
// what the kernel reports, never from its version: the file system's type
// must be one of those four, local ones that keep the stamps themselves, and
// the change times seen around this process's own writes, or around a
// probe's writes to a file of no name, must show the fine grain. Between a
// stamp and the next one of the same file, with a write of ours in between:
// an equal change time means coarse stamps (the write fell into the tick of
// the stamp); a later one by less than 900 us, which no clock that moves in
// ticks of 1 ms or more can give, counts for the fine grain, and two such
// make the device multigrain. Anything else tells
// nothing; after 16 such pairs the device counts as coarse. On a multigrain
// device a file's stamps alone guard it (StampsSuffice): the inode number
// freed by a deletion and given to a new file is then told apart by the birth
// time, which for the new file is later than any stamp of the old one (or by
// the generation where no birth time is reported).
//
// The run's own writes tell the grain only when two of them follow each
// other within 900 us, which entries slowed by a busy machine, or by a scan
// of a large archive each, may never give; until then no stamp of the file
// proves anything, and each entry scans the archive from 0 again. So a file
// about to be watched, or large enough that one scan of it costs more than a
// probe, has its device probed in the file's directory at its first stamp.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace zeltar::platform {
namespace posix {
namespace {

constexpr std::int64_t kSecond = 1000000000;

enum class Grain { kUnknown, kFine, kCoarse };

struct DeviceGrain {
  dev_t device = 0;
  Grain grain = Grain::kUnknown;
  int fine_pairs = 0;
  int other_pairs = 0;
  bool probed = false;
  StampFacts facts;  // of the file system's type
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
const StampSeam* g_seam = nullptr;

// What the file system's type says of its stamps; `*fine_type` whether it
// may stamp multigrain.
StampFacts FactsOfType(unsigned long type, bool* fine_type) {
  *fine_type = false;
  StampFacts facts;
  switch (type) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      *fine_type = true;
      break;
    case MSDOS_SUPER_MAGIC:  // FAT and vfat
      facts.grain = 2 * kSecond;
      break;
    case 0x2011BAB0:  // exFAT
      facts.grain = 10000000;
      break;
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case FUSE_SUPER_MAGIC:
    case V9FS_MAGIC:
    case CEPH_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
    case CODA_SUPER_MAGIC:
      facts.network = true;
      break;
    default:
      break;
  }
  return facts;
}

// The device of `fd` (or, with fd -1, of `path`), its type asked once per run.
DeviceGrain& DeviceOf(int fd, const char* path, dev_t device) {
  for (DeviceGrain& known : g_devices) {
    if (known.device == device) return known;
  }
  DeviceGrain& added = g_devices.emplace_back();
  added.device = device;
  struct statfs info;
  bool fine_type = false;
  if ((fd >= 0 ? ::fstatfs(fd, &info) : ::statfs(path, &info)) == 0) {
    added.facts = FactsOfType(static_cast<unsigned long>(info.f_type), &fine_type);
  } else {
    added.facts.network = true;  // nothing known of it: nothing proved
  }
  if (!fine_type) added.grain = Grain::kCoarse;
  return added;
}

StampFacts FactsOf(int fd, const char* path, dev_t device) {
  if (g_seam != nullptr) {
    StampFacts facts;
    facts.network = g_seam->network;
    facts.grain = std::max<std::int64_t>(g_seam->grain, 1);
    facts.tick = kLongestTick;
    return facts;
  }
  const DeviceGrain& known = DeviceOf(fd, path, device);
  StampFacts facts = known.facts;
  facts.tick = kLongestTick;
  facts.multigrain = known.grain == Grain::kFine && g_stamp_guard == StampGuard::kAuto;
  return facts;
}

constexpr std::int64_t kFinerThanAnyTick = 900000;  // ns
constexpr int kFinePairsNeeded = 2;
constexpr int kPairsTried = 16;
// A probe's writes: a round that the scheduler stretches past the fine
// bound tells nothing, so a few more rounds than the two needed are tried.
constexpr int kProbeRounds = 8;

// Decides the grain of `device`, of a type that may stamp multigrain, before
// any write of ours shows it: a file of no name (O_TMPFILE, gone at its
// close, no entry of `directory` made or changed), written with a look at its
// stamps before each write until two pairs show the fine grain, one shows the
// coarse one, or kProbeRounds have passed, judged as the pairs around our own
// writes are (the first pair starts from the time of its creation, which no
// look preceded). Where no such file can be made, nothing is decided.
void ProbeGrain(const char* directory, DeviceGrain* device) {
  device->probed = true;
  const int fd = ::open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat before;
  struct stat after;
  int fine = 0;
  bool coarse = false;
  for (int round = 0; round < kProbeRounds && fine < kFinePairsNeeded && !coarse; ++round) {
    if (::fstat(fd, &before) != 0 || ::pwrite(fd, "x", 1, round) != 1 ||
        ::fstat(fd, &after) != 0 || after.st_dev != device->device) {
      ::close(fd);
      return;
    }
    const std::int64_t step = Nanoseconds(after.st_ctim) - Nanoseconds(before.st_ctim);
    if (round == 0) continue;
    if (step > 0 && step < kFinerThanAnyTick) ++fine;
    if (step == 0) coarse = true;
  }
  ::close(fd);
  if (coarse) {
    device->grain = Grain::kCoarse;
  } else if (fine >= kFinePairsNeeded) {
    device->grain = Grain::kFine;
  }
}

}  // namespace

void NoteChangeTime(int fd, const struct stat& info) {
  const std::int64_t changed = Nanoseconds(info.st_ctim);
  if (g_seen.written && g_seen.fd == fd && g_seen.device == info.st_dev &&
      g_seen.inode == info.st_ino && g_seam == nullptr) {
    DeviceGrain& device = DeviceOf(fd, nullptr, info.st_dev);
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
  if (!FactsOf(fd, nullptr, info.st_dev).multigrain) return false;
  StopWatching(info);
  return true;
}

bool ProbeFileDevice(int fd, const struct stat& info) {
  if (g_seam != nullptr || g_stamp_guard != StampGuard::kAuto) return false;
  DeviceGrain& device = DeviceOf(fd, nullptr, info.st_dev);
  if (device.grain == Grain::kUnknown && !device.probed) {
    // The directory the descriptor's file is in now, whatever its name was;
    // the probe checks that its file lands on the same device.
    char path[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), path, sizeof path - 1);
    char* slash = length > 0 && path[0] == '/' ? std::strrchr(path, '/') : nullptr;
    if (slash == nullptr || static_cast<std::size_t>(length) >= sizeof path - 1) {
      device.probed = true;
    } else {
      path[length] = '\0';
      slash[slash == path ? 1 : 0] = '\0';
      ProbeGrain(path, &device);
    }
  }
  return device.grain == Grain::kFine;
}

void NoteOwnWrite(int fd) {
  if (g_seen.fd == fd) g_seen.written = true;
}

void ForgetChangeTime(int fd) {
  if (g_seen.fd == fd) g_seen = ChangeTimeSeen{};
}

std::int64_t ProofClock() {
  if (g_seam != nullptr) return g_seam->now;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

bool StateProvesChanges(int fd, const char* path, const struct stat& info, std::int64_t now) {
  if (TimesProveChanges(Nanoseconds(info.st_mtim), Nanoseconds(info.st_ctim), now,
                        FactsOf(fd, path, info.st_dev))) {
    return true;
  }
  // A directory changed too recently for its times: where its device may
  // stamp multigrain and nobody knows yet, a probe may show that it proves.
  if (path == nullptr || !S_ISDIR(info.st_mode) || g_seam != nullptr ||
      g_stamp_guard != StampGuard::kAuto) {
    return false;
  }
  DeviceGrain& device = DeviceOf(fd, path, info.st_dev);
  if (device.grain != Grain::kUnknown || device.probed) return false;
  ProbeGrain(path, &device);
  return device.grain == Grain::kFine;
}

bool OnNetworkFileSystem(int fd, const char* path, const struct stat& info) {
  return FactsOf(fd, path, info.st_dev).network;
}

void ApplyStampSeam(struct stat* info) {
  if (g_seam == nullptr) return;
  const std::int64_t times = g_seam->times;
  const struct timespec seen = {static_cast<time_t>(times / kSecond),
                                static_cast<long>(times % kSecond)};
  info->st_mtim = seen;
  info->st_ctim = seen;
  if (S_ISDIR(info->st_mode)) info->st_size = 0;
}

bool WatchOnFirstStamp() { return g_stamp_guard == StampGuard::kWatch; }

}  // namespace posix

void SetStampGuard(StampGuard guard) { posix::g_stamp_guard = guard; }

// Stamps counted without proof under one clock say nothing under another: a
// file number the system gave again would carry the count over.
void SetStampSeam(const StampSeam* seam) {
  posix::g_seam = seam;
  posix::ForgetUnprovenStamps();
}

}  // namespace zeltar::platform

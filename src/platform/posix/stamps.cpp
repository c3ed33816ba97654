// POSIX backend: file stamps (QueryFileStamp), from statx (Linux only; fstat
// where the kernel lacks it), with the open's look kept for the first stamp
// and the generation (FS_IOC_GETVERSION, Linux only); the change watch and
// what the devices' stamps prove are in posix/change_watch.cpp and
// posix/stamp_grain.cpp. Told of writes and closes by NoteWrite and NoteClose
// alone.
//
// A stamp proves changes (FileStamp::proves_changes) in one of three ways:
// the device stamps multigrain, the file's times are old enough for its
// file system's grain, or the file is watched. The watch is the last resort:
// the kernel tears it down only after the process has ended, and the process
// waits for that (5 to 20 ms, more than a run of a few entries works). So a
// file is watched only once the run has stamped it kWatchAfter times without
// another proof: a run that needs so many proofs of one file needs many more.
// Before that, and for a large file at its first stamp, a probe may show that
// the device stamps multigrain, so that no watch is needed at all.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#if __has_include(<linux/fs.h>)
#include <linux/fs.h>  // FS_IOC_GETVERSION
#endif

#include <cerrno>
#include <cstdint>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace zeltar::platform {
namespace {

// ---------------------------------------------------------------------------
// The look of the open (LookAtOpenFile), kept for the first stamp asked of
// the handle. It came after the share check, so no handle of the layer can
// have written the file since: it stands for the file's state as the stamp
// would see it, with the clock read before it for the proof. Any write of
// this process drops every kept look (NoteWrite). A length query always asks
// the system.
// ---------------------------------------------------------------------------

struct KeptInfo {
  int fd = -1;
  posix::OpenLook look;
};
// Two slots: a result that finds none free takes the first, and the one it
// pushes out only costs an fstat later.
KeptInfo g_kept[2];

void KeepInfo(int fd, const posix::OpenLook& look) {
  KeptInfo* slot = &g_kept[0];
  for (KeptInfo& kept : g_kept) {
    if (kept.fd == -1) {
      slot = &kept;
      break;
    }
  }
  slot->fd = fd;
  slot->look = look;
}

// The kept result of `fd`, left kept; null when there is none.
const posix::OpenLook* PeekKeptInfo(int fd) {
  for (const KeptInfo& kept : g_kept) {
    if (kept.fd == fd) return &kept.look;
  }
  return nullptr;
}

// The kept result of `fd`, given once; false when there is none.
bool TakeKeptInfo(int fd, posix::OpenLook* look) {
  for (KeptInfo& kept : g_kept) {
    if (kept.fd == fd) {
      *look = kept.look;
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
// The generation: where no watch can be had (no inotify, no /proc), an inode
// number freed and given to a new file is told apart by its generation. It
// cannot change while a descriptor is open, so it is asked once per descriptor.
// ---------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------
// Stamps without proof: the file stamped last without one, and how often in a
// row. The watch starts at the kWatchAfter-th (at the first with the test's
// kWatch guard), or at once for a file of kWatchAtOnceBytes or more: an
// archive whose stamp proves nothing is scanned again from 0 for the next
// entry, and one scan of that many bytes costs about what a watch costs.
// ---------------------------------------------------------------------------

constexpr int kWatchAfter = 8;
constexpr std::int64_t kWatchAtOnceBytes = std::int64_t{64} << 20;

struct Unproven {
  dev_t device = 0;
  ino_t inode = 0;
  int count = 0;
};
Unproven g_unproven;

void NoteUnproven(const struct stat& info) {
  if (g_unproven.device != info.st_dev || g_unproven.inode != info.st_ino) {
    g_unproven = Unproven{info.st_dev, info.st_ino, 0};
  }
  ++g_unproven.count;
}

}  // namespace

namespace posix {
void ForgetUnprovenStamps() { g_unproven = Unproven{}; }
}  // namespace posix

namespace {

bool NeedsWatch(const struct stat& info) {
  if (posix::WatchOnFirstStamp()) return true;
  if (info.st_size >= kWatchAtOnceBytes) return true;
  return g_unproven.device == info.st_dev && g_unproven.inode == info.st_ino &&
         g_unproven.count + 1 >= kWatchAfter;
}

// A file whose device may stamp multigrain without the run knowing yet has
// the device probed (posix/stamp_grain.cpp) before a watch is set on it, or
// at once when it is of kProbeAtBytes or more: scanned again from 0 for every
// entry until its stamps prove, it costs more than the probe's dozen calls.
constexpr std::int64_t kProbeAtBytes = std::int64_t{1} << 20;

bool StampsSufficeAfterProbe(int fd, const struct stat& info) {
  if (posix::StampsSuffice(fd, info)) return true;
  if (posix::Watching(info) || (info.st_size < kProbeAtBytes && !NeedsWatch(info))) return false;
  return posix::ProbeFileDevice(fd, info) && posix::StampsSuffice(fd, info);
}

// A stamp's facts as the system gives them now into `*info`, with the birth
// time where the file system reports one (-1 where not) into `*born`.
bool Restat(int fd, struct stat* info, std::int64_t* born) {
  struct statx found;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &found) < 0) {
    if (errno != ENOSYS) return false;
    *born = -1;
    return ::fstat(fd, info) == 0;
  }
  *info = {};
  info->st_dev = makedev(found.stx_dev_major, found.stx_dev_minor);
  info->st_ino = static_cast<ino_t>(found.stx_ino);
  info->st_mode = found.stx_mode;
  info->st_nlink = found.stx_nlink;
  info->st_blksize = found.stx_blksize;
  info->st_blocks = static_cast<blkcnt_t>(found.stx_blocks);
  info->st_size = static_cast<off_t>(found.stx_size);
  info->st_mtim = {static_cast<time_t>(found.stx_mtime.tv_sec),
                   static_cast<long>(found.stx_mtime.tv_nsec)};
  info->st_ctim = {static_cast<time_t>(found.stx_ctime.tv_sec),
                   static_cast<long>(found.stx_ctime.tv_nsec)};
  *born = (found.stx_mask & STATX_BTIME) != 0
              ? std::int64_t{found.stx_btime.tv_sec} * 1000000000 + found.stx_btime.tv_nsec
              : -1;
  return true;
}

}  // namespace

namespace posix {

bool LookAtOpenFile(int fd, OpenLook* look) {
  look->clock = ProofClock();
  return Restat(fd, &look->info, &look->born);
}

void KeepOpenInfo(int fd, const OpenLook& look) { KeepInfo(fd, look); }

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
  // `fresh` holds the file's facts as the open's look or the system gave
  // them, with the clock read before them.
  posix::OpenLook fresh;
  const auto restat = [&]() {
    fresh.clock = posix::ProofClock();
    return Restat(fd, &fresh.info, &fresh.born);
  };
  const bool kept = TakeKeptInfo(fd, &fresh);
  if (!kept && !restat()) return posix::StatusFromErrno(errno);
  struct stat info = fresh.info;
  posix::ApplyStampSeam(&info);
  posix::NoteChangeTime(fd, info);
  bool watch = false;
  if (posix::OnNetworkFileSystem(fd, nullptr, info)) {
    // Nothing proved; only the state as the system gives it now.
    if (kept && !restat()) return posix::StatusFromErrno(errno);
    info = fresh.info;
    stamp->generation = Generation(fd, info);
    stamp->network = true;
  } else if (StampsSufficeAfterProbe(fd, info)) {
    stamp->generation =
        fresh.born >= 0 ? static_cast<std::uint64_t>(fresh.born) : Generation(fd, info);
    stamp->proves_changes = true;
  } else if (posix::Watching(info) || NeedsWatch(info)) {
    watch = true;
  } else {
    stamp->generation = Generation(fd, info);
    stamp->proves_changes = posix::StateProvesChanges(fd, nullptr, info, fresh.clock);
    if (!stamp->proves_changes) NoteUnproven(info);
  }
  if (watch) {
    const std::uint64_t counted_before = posix::CurrentChangeCount();
    const bool watched = posix::CountChanges(fd, info, &stamp->changes);
    // The open's look stands only while no change at all has been reported
    // since the last count (a new watch counts as one): the watch may have
    // come after the look, and only a look after it is certain to be seen.
    if (kept && !(watched && stamp->changes == counted_before)) {
      if (!restat()) return posix::StatusFromErrno(errno);
      info = fresh.info;
      posix::ApplyStampSeam(&info);
    }
    // A watched file cannot lose its number to another file unseen: the
    // deletion is counted. Only an unwatched one needs its generation.
    if (watched) {
      stamp->proves_changes = true;
    } else {
      stamp->generation = Generation(fd, info);
      stamp->proves_changes = posix::StateProvesChanges(fd, nullptr, info, fresh.clock);
    }
  }
  stamp->volume = static_cast<std::uint64_t>(info.st_dev);
  stamp->file = static_cast<std::uint64_t>(info.st_ino);
  stamp->size = info.st_size;
  stamp->modified = posix::Nanoseconds(info.st_mtim);
  stamp->changed = posix::Nanoseconds(info.st_ctim);
  return {};
}

Status QueryFileIdentity(FileHandle file, FileStamp* stamp) {
  *stamp = FileStamp{};
  const int fd = posix::Fd(file);
  struct stat info;
  if (const posix::OpenLook* look = PeekKeptInfo(fd)) {
    info = look->info;
  } else if (::fstat(fd, &info) != 0) {
    return posix::StatusFromErrno(errno);
  }
  stamp->volume = static_cast<std::uint64_t>(info.st_dev);
  stamp->file = static_cast<std::uint64_t>(info.st_ino);
  return {};
}

Status QueryFileTimes(FileHandle file, FileStamp* stamp) {
  *stamp = FileStamp{};
  const int fd = posix::Fd(file);
  const std::int64_t now = posix::ProofClock();
  posix::OpenLook fresh;
  if (!Restat(fd, &fresh.info, &fresh.born)) return posix::StatusFromErrno(errno);
  posix::ApplyStampSeam(&fresh.info);
  stamp->volume = static_cast<std::uint64_t>(fresh.info.st_dev);
  stamp->file = static_cast<std::uint64_t>(fresh.info.st_ino);
  stamp->size = fresh.info.st_size;
  stamp->modified = posix::Nanoseconds(fresh.info.st_mtim);
  stamp->changed = posix::Nanoseconds(fresh.info.st_ctim);
  stamp->proves_changes = posix::StateProvesChanges(fd, nullptr, fresh.info, now);
  return {};
}

}  // namespace zeltar::platform

// POSIX backend: Windows share modes, rebuilt from a handle table and OFD locks
// (F_OFD_SETLK: Linux 3.15 and later).
//
// Windows admits a new handle to a file only if its access lies within the
// sharing of every handle already open on that file, and the access of every
// open handle lies within the new handle's sharing:
//
//                       existing handle shares
//   new handle wants    none    read    read+write
//   read                 no     yes     yes
//   read+write           no     no      yes
//
//   (and the same with the roles of the new and the existing handle swapped)
//
// POSIX has nothing of the kind, so the rule is rebuilt here, twice:
//
// * Within this process exactly: a table of the open handles keyed by device
//   and inode, checked and updated by every open and close.
//
// * Between processes with open-file-description locks (F_OFD_SETLK) on four
//   bytes far beyond any real data. Plain fcntl() locks cannot serve: they
//   belong to the process, so two handles of one process never conflict, and
//   closing ANY descriptor of the file drops all of the process's locks on it.
//   OFD locks belong to the open file description, i.e. to one handle, and go
//   away only when that handle is closed. Every handle holds a shared lock on
//   the bytes that describe it:
//
//     byte 0  "has read access"     every handle
//     byte 1  "denies write"        sharing none or read
//     byte 2  "has write access"    read+write handles
//     byte 3  "denies read"         sharing none
//
//   A new handle first takes its own locks and only then asks (F_OFD_GETLK
//   with F_WRLCK, which reports a lock of any other description, even on a
//   read-only descriptor) whether the opposing bytes are held: its access
//   against the others' denials, its denials against the others' access.
//   Announcing before checking is safe against races: of two opens racing for
//   the same file both may fail, but never both succeed. The order of the
//   bytes makes both sets one run of bytes for the handles the archiver opens
//   most (read+write sharing read; read sharing read; read sharing read+write),
//   so such an open costs one lock call and one query.
//
// Limits: the locks are advisory, so programs that do not use this layer are
// not held back. Where the file system refuses such locks (ENOLCK, ENOTSUP,
// EINVAL, as some network file systems do) only the in-process rule applies.
// Descriptors are close-on-exec, so started programs inherit neither handles
// nor locks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <new>
#include <utility>
#include <vector>

#include "platform/posix/internal.h"

namespace zeltar::platform::posix {
namespace {

struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId& other) const {
    return device == other.device && inode == other.inode;
  }
};

struct OpenRecord {
  FileId id;
  int fd;
  Access access;
  Share share;
  bool record_only = false;  // MarkRecordOnlyHandle: its refusals are not the run's own
};

bool Writes(Access access) { return access == Access::kReadWrite; }
bool SharesRead(Share share) { return share != Share::kNone; }
// POSIX has no delete sharing to emulate: kReadWriteDelete is kReadWrite.
bool SharesWrite(Share share) {
  return share == Share::kReadWrite || share == Share::kReadWriteDelete;
}

// The Windows rule for one pair of handles (every access includes reading).
bool Compatible(Access new_access, Share new_share, const OpenRecord& open) {
  const bool new_within_open =
      SharesRead(open.share) && (!Writes(new_access) || SharesWrite(open.share));
  const bool open_within_new =
      SharesRead(new_share) && (!Writes(open.access) || SharesWrite(new_share));
  return new_within_open && open_within_new;
}

// A run holds a few handles at a time: a flat table, searched from end to
// end, keeps its memory from one open to the next.
std::vector<OpenRecord> g_handles;

constexpr off_t kLockBase = 0x7FFFFFFF00000000;  // far beyond any real data
constexpr int kLockBytes = 4;
enum LockByte { kHasRead = 0, kDeniesWrite = 1, kHasWrite = 2, kDeniesRead = 3 };

enum class LockResult { kGranted, kConflict, kUnsupported };

bool LocksUnsupported(int err) {
  return err == ENOLCK || err == ENOTSUP || err == EOPNOTSUPP || err == EINVAL;
}

// One fcntl() lock call on `length` bytes from lock byte `byte`; the lock as
// the kernel filled it in goes to `result`.
int LockCall(int fd, int command, short type, int byte, int length, flock* result = nullptr) {
  flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kLockBase + byte;
  lock.l_len = length;
  int rc;
  do {
    rc = SysLock(fd, command, &lock);
  } while (rc < 0 && errno == EINTR);
  if (result != nullptr) *result = lock;
  return rc;
}

// The next run of set bits in `bytes` (bit i for lock byte i) at or after
// `*start`: its first byte in `*start` and its length in `*length`; false
// when there is none.
bool NextRun(unsigned bytes, int* start, int* length) {
  const unsigned rest = *start < kLockBytes ? bytes >> *start : 0;
  if (rest == 0) return false;
  const int skip = std::countr_zero(rest);
  *start += skip;
  *length = std::countr_one(rest >> skip);
  return true;
}

unsigned Bit(LockByte byte, bool set) { return set ? 1u << byte : 0u; }

// Takes the shared locks that describe the handle, then looks for locks of
// other handles that refuse it; one call per run of neighbouring bytes.
LockResult AnnounceAndCheck(int fd, Access access, Share share) {
  const unsigned describes = Bit(kHasRead, true) | Bit(kHasWrite, Writes(access)) |
                             Bit(kDeniesRead, !SharesRead(share)) |
                             Bit(kDeniesWrite, !SharesWrite(share));
  int length = 0;
  for (int byte = 0; NextRun(describes, &byte, &length); byte += length) {
    if (LockCall(fd, F_OFD_SETLK, F_RDLCK, byte, length) < 0) {
      const int err = errno;
      LockCall(fd, F_OFD_SETLK, F_UNLCK, 0, kLockBytes);
      // A write lock there is no handle of this layer's; treat it as a refusal.
      return LocksUnsupported(err) ? LockResult::kUnsupported : LockResult::kConflict;
    }
  }
  // Every handle reads: a denial of reading always refuses it.
  const unsigned refused_by = Bit(kDeniesRead, true) | Bit(kDeniesWrite, Writes(access)) |
                              Bit(kHasRead, !SharesRead(share)) |
                              Bit(kHasWrite, !SharesWrite(share));
  for (int byte = 0; NextRun(refused_by, &byte, &length); byte += length) {
    // F_WRLCK asks for a lock of any other description anywhere in the run.
    flock found;
    if (LockCall(fd, F_OFD_GETLK, F_WRLCK, byte, length, &found) < 0) {
      const int err = errno;
      LockCall(fd, F_OFD_SETLK, F_UNLCK, 0, kLockBytes);
      return LocksUnsupported(err) ? LockResult::kUnsupported : LockResult::kConflict;
    }
    if (found.l_type != F_UNLCK) return LockResult::kConflict;
  }
  return LockResult::kGranted;
}

}  // namespace

bool AnnounceHandle(int fd, Access access, Share share) {
  return AnnounceAndCheck(fd, access, share) != LockResult::kConflict;
}

Status AdmitHandle(int fd, const struct stat& info, Access access, Share share,
                   bool locks_refuse) {
  const FileId id{info.st_dev, info.st_ino};
  bool refused = false, by_own = false;
  for (const OpenRecord& open : g_handles) {
    if (!(open.id == id) || Compatible(access, share, open)) continue;
    refused = true;
    by_own = by_own || !open.record_only;
  }
  // A handle of this process that refuses the open also holds locks that do:
  // the table tells the run's own refusals from another process's.
  if (refused) return {Error::kSharingViolation, EBUSY, by_own};
  if (locks_refuse) return {Error::kSharingViolation, EBUSY};
  try {
    g_handles.push_back(OpenRecord{id, fd, access, share});
  } catch (const std::bad_alloc&) {
    return {Error::kIo, ENOMEM};  // the caller's close drops the locks just taken
  }
  return {};
}

void MarkRecordOnly(int fd) {
  for (OpenRecord& record : g_handles) {
    if (record.fd == fd) record.record_only = true;
  }
}

void ReleaseHandle(int fd) {
  for (auto it = g_handles.begin(); it != g_handles.end(); ++it) {
    if (it->fd == fd) {
      *it = g_handles.back();
      g_handles.pop_back();
      break;
    }
  }
  ::close(fd);
}

}  // namespace zeltar::platform::posix

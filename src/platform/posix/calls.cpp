// POSIX backend: the system calls on files, each through the test seam, as a
// table of system calls sits under a storage layer: a fault can make one fail,
// move fewer bytes, or be interrupted, after it has touched the file or before.
// splice, copy_file_range and fallocate are Linux only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/fault_seam.h"
#include "platform/posix/internal.h"

namespace zeltar::platform::posix {
namespace {

FileHandle Handle(int fd) { return FileHandle{fd}; }

// The errno a failing fault stands for: its native code where it has one.
int ErrnoOf(const Status& status) {
  if (status.native != 0) return status.native;
  return status.error == Error::kDiskFull ? ENOSPC : EIO;
}

// Makes a call that the fault says fails or is interrupted give -1, as the
// system would; true when the call is to go ahead (`*size` perhaps cut).
bool GoesAhead(const Fault& fault, std::size_t* size) {
  switch (fault.kind) {
    case Fault::Kind::kFail:
      errno = ErrnoOf(fault.status);
      return false;
    case Fault::Kind::kInterrupted:
      errno = EINTR;
      return false;
    case Fault::Kind::kShort:
    case Fault::Kind::kTorn:
      if (size != nullptr && *size > 0) *size = std::clamp<std::size_t>(fault.bytes, 1, *size);
      return true;
    case Fault::Kind::kNone:
      break;
  }
  return true;
}

// A write that the fault tears fails after it moved its bytes.
ssize_t AfterWrite(const Fault& fault, int fd, off_t offset, const void* data, ssize_t count) {
  if (count > 0) NoteSysCall(SysOp::kWrite, Handle(fd), offset, data, count);
  if (fault.kind == Fault::Kind::kTorn && count >= 0) {
    errno = ErrnoOf(fault.status);
    return -1;
  }
  return count;
}

}  // namespace

ssize_t SysRead(int fd, void* buffer, std::size_t size) {
  if (!GoesAhead(AskSysCallFault(SysOp::kRead, Handle(fd)), &size)) return -1;
  return ::read(fd, buffer, size);
}

ssize_t SysPread(int fd, void* buffer, std::size_t size, off_t offset) {
  if (!GoesAhead(AskSysCallFault(SysOp::kRead, Handle(fd)), &size)) return -1;
  return ::pread(fd, buffer, size, offset);
}

ssize_t SysWrite(int fd, const void* buffer, std::size_t size) {
  const Fault fault = AskSysCallFault(SysOp::kWrite, Handle(fd));
  if (!GoesAhead(fault, &size)) return -1;
  const off_t offset = ::lseek(fd, 0, SEEK_CUR);  // only for the record
  return AfterWrite(fault, fd, offset, buffer, ::write(fd, buffer, size));
}

ssize_t SysPwrite(int fd, const void* buffer, std::size_t size, off_t offset) {
  const Fault fault = AskSysCallFault(SysOp::kWrite, Handle(fd));
  if (!GoesAhead(fault, &size)) return -1;
  return AfterWrite(fault, fd, offset, buffer, ::pwrite(fd, buffer, size, offset));
}

off_t SysSeek(int fd, off_t offset) {
  if (!GoesAhead(AskSysCallFault(SysOp::kSeek, Handle(fd)), nullptr)) return -1;
  return ::lseek(fd, offset, SEEK_SET);
}

int SysSize(int fd, struct stat* info) {
  if (!GoesAhead(AskSysCallFault(SysOp::kSize, Handle(fd)), nullptr)) return -1;
  return ::fstat(fd, info);
}

bool SizeQueryGoesAhead(int fd) {
  return GoesAhead(AskSysCallFault(SysOp::kSize, Handle(fd)), nullptr);
}

int SysLock(int fd, int command, struct flock* lock) {
  if (!GoesAhead(AskSysCallFault(SysOp::kLock, Handle(fd)), nullptr)) return -1;
  return ::fcntl(fd, command, lock);
}

int SysFlush(int fd) {
  if (!GoesAhead(AskSysCallFault(SysOp::kFlush, Handle(fd)), nullptr)) return -1;
  const int rc = ::fdatasync(fd);
  if (rc == 0) NoteSysCall(SysOp::kFlush, Handle(fd), 0, nullptr, 0);
  return rc;
}

ssize_t SysSpliceIn(int fd, int pipe_write, std::size_t size) {
  if (!GoesAhead(AskSysCallFault(SysOp::kRead, Handle(fd)), &size)) return -1;
  return ::splice(fd, nullptr, pipe_write, nullptr, size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
}

ssize_t SysSpliceOut(int pipe_read, int fd, std::size_t size, off_t offset) {
  const Fault fault = AskSysCallFault(SysOp::kWrite, Handle(fd));
  if (!GoesAhead(fault, &size)) return -1;
  loff_t at = offset;
  const ssize_t count = ::splice(pipe_read, nullptr, fd, &at, size, SPLICE_F_MOVE);
  if (count > 0 && RecordHookSet()) {
    // The bytes never passed through here: read back what the splice wrote.
    std::vector<char> written(static_cast<std::size_t>(count));
    const ssize_t back = ::pread(fd, written.data(), written.size(), offset);
    if (back == count) return AfterWrite(fault, fd, offset, written.data(), count);
  }
  if (fault.kind == Fault::Kind::kTorn && count >= 0) {
    errno = ErrnoOf(fault.status);
    return -1;
  }
  return count;
}

ssize_t SysCopyRange(int in, int out, std::size_t size, off_t offset, bool* out_failed) {
  *out_failed = false;
  if (!GoesAhead(AskSysCallFault(SysOp::kRead, Handle(in)), &size)) return -1;
  const Fault fault = AskSysCallFault(SysOp::kWrite, Handle(out));
  if (!GoesAhead(fault, &size)) {
    *out_failed = true;
    return -1;
  }
  loff_t at = offset;
  const ssize_t count = ::copy_file_range(in, nullptr, out, &at, size, 0);
  if (count < 0) {
    // Only a full disk, a quota or a length limit is the write's; a failing
    // disk shows at a read, since the write only reaches the cache.
    *out_failed = errno == ENOSPC || errno == EDQUOT || errno == EFBIG;
    return -1;
  }
  if (count > 0 && RecordHookSet()) {
    std::vector<char> written(static_cast<std::size_t>(count));
    if (::pread(out, written.data(), written.size(), offset) == count) {
      NoteSysCall(SysOp::kWrite, Handle(out), offset, written.data(), written.size());
    }
  }
  if (fault.kind == Fault::Kind::kTorn) {
    *out_failed = true;
    errno = ErrnoOf(fault.status);
    return -1;
  }
  return count;
}

int SysReserve(int fd, off_t offset, off_t length) {
  if (!GoesAhead(AskSysCallFault(SysOp::kReserve, Handle(fd)), nullptr)) return -1;
  return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length);
}

}  // namespace zeltar::platform::posix

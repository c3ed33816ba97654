// POSIX backend: opening files (names, sharing, type), reading, writing,
// seeking, sizing and closing them; big copies go by copy_file_range or
// splice, Linux only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <cerrno>
#include <new>
#include <optional>
#include <string>

#include "platform/fault_seam.h"
#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace zeltar::platform {
namespace {

using posix::Fd;

// Whether a name can name a file: not empty, without "*", "?" or a NUL.
bool IsUsableName(std::u16string_view name) {
  if (name.empty()) return false;
  for (char16_t unit : name) {
    if (unit == u'*' || unit == u'?' || unit == u'\0') return false;
  }
  return true;
}

// Opens the file as Windows would open it before any sharing check: an
// existing file as it is, a missing one (kOpenAlways) created exclusively;
// `*created` says which.
int OpenDescriptor(const std::string& path, Access access, Disposition disposition,
                   bool* created) {
  *created = false;
  // O_NONBLOCK keeps a FIFO from blocking the open; it is cleared afterwards.
  const int flags =
      (access == Access::kReadWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd;
    do {
      fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != ENOENT || disposition != Disposition::kOpenAlways) return fd;
    do {
      fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) *created = true;
    if (fd >= 0 || errno != EEXIST) return fd;
    // Another process created it in between: open the existing file.
  }
  errno = ENOENT;  // a dangling symbolic link: neither opened nor created
  return -1;
}

// For each ASCII unit: the byte it is written as, with "/" for "\\"; 0 for
// one that no name may hold ("*", "?", NUL).
constexpr std::array<char, 0x80> kWrittenAscii = [] {
  std::array<char, 0x80> table{};
  for (int unit = 1; unit < 0x80; ++unit) table[unit] = static_cast<char>(unit);
  table['\\'] = '/';
  table['*'] = table['?'] = 0;
  return table;
}();

// Lanes of four UTF-16 units in a 64-bit word (little-endian order).
constexpr std::uint64_t kLanes = 0x0001000100010001u;
constexpr std::uint64_t kLaneTop = 0x0080 * kLanes;

// For a word of four units below 0x80: a lane's bit 7 set where the unit is
// not `unit`. Adding 0x7F to a lane below 0x80 carries into bit 7 exactly
// when it is not zero, and never into the next lane.
constexpr std::uint64_t LanesOtherThan(std::uint64_t word, char16_t unit) {
  return ((word ^ (unit * kLanes)) + 0x007F * kLanes) & kLaneTop;
}

// Four ASCII units at `units` checked and written as bytes at `out`: false
// when one is not ASCII or no name may hold it (then `*refused` says which).
bool FourAsciiUnits(const char16_t* units, char* out, bool* refused) {
  std::uint64_t word;
  std::memcpy(&word, units, sizeof word);
  if ((word & (0xFF80 * kLanes)) != 0) return false;
  if ((LanesOtherThan(word, u'\0') & LanesOtherThan(word, u'*') &
       LanesOtherThan(word, u'?')) != kLaneTop) {
    *refused = true;
    return false;
  }
  // A backslash to "/": the lanes that hold one get 0x5C ^ 0x2F flipped in.
  const std::uint64_t backslashes = (~LanesOtherThan(word, u'\\') & kLaneTop) >> 7;
  word ^= backslashes * (u'\\' ^ u'/');
  word = (word | (word >> 8)) & 0x0000FFFF0000FFFFu;
  const auto bytes = static_cast<std::uint32_t>(word | (word >> 16));
  std::memcpy(out, &bytes, sizeof bytes);
  return true;
}

// IsUsableName, and WrittenPath into `*path`, whose memory serves one open
// after another: a name of ASCII alone (most are) is checked and converted in
// one pass, four units a step, without a string of its own.
bool UsableNameInto(std::u16string_view name, std::string* path) {
  if (name.empty()) return false;
  path->resize(name.size());
  char* out = path->data();
  std::size_t at = 0;
  if constexpr (std::endian::native == std::endian::little) {
    bool refused = false;
    for (; at + 4 <= name.size(); at += 4) {
      if (!FourAsciiUnits(name.data() + at, out + at, &refused)) break;
    }
    if (refused) return false;
  }
  for (; at < name.size(); ++at) {
    const char16_t unit = name[at];
    if (unit >= 0x80) {
      if (!IsUsableName(name)) return false;
      *path = posix::WrittenPath(name);
      return true;
    }
    const char byte = kWrittenAscii[unit];
    if (byte == 0) return false;
    out[at] = byte;
  }
  return true;
}

// OpenFile, and with `disk_only` OpenDiskFile: the share check first, then
// one look at the file for its type, identity and first stamp.
Status OpenChecked(std::u16string_view name, Access access, Share share, Disposition disposition,
                   bool disk_only, FileHandle* file, bool* created,
                   std::int64_t* length = nullptr) {
  *file = FileHandle{};
  *created = false;
  if (Status hook = AskFaultHook(SysOp::kOpen, FileHandle{}); !hook.ok()) return hook;
  // A name that exists as written (the usual case) opens at the first try;
  // only a failed open pays for resolving the name component by component,
  // and a name resolved before in an unchanged directory opens as resolved.
  // The memory of the written path serves one open after another; that of a
  // long name is given back when its open is over.
  thread_local std::string written;
  struct GiveBackLong {
    std::string* path;
    ~GiveBackLong() {
      if (path->capacity() > 4096) std::string().swap(*path);
    }
  } give_back{&written};
  if (!UsableNameInto(name, &written)) return {Error::kInvalidName, EINVAL};
  int fd = -1;
  if (std::optional<std::string> known = posix::RememberedResolution(written)) {
    fd = OpenDescriptor(*known, access, Disposition::kOpenExisting, created);
  }
  // A name in a directory whose name needed matching last time goes to the
  // resolution at once, which tries every component as written first.
  posix::WrittenName state = posix::WrittenName::kUnchecked;
  if (fd < 0 && !posix::ParentResolvedLastTime(written)) {
    fd = OpenDescriptor(written, access, Disposition::kOpenExisting, created);
    state = errno == ENOENT ? posix::WrittenName::kMissing : posix::WrittenName::kUnknown;
  }
  if (fd < 0) {
    const posix::Resolution resolution = posix::ResolveName(written, state);
    fd = OpenDescriptor(resolution.path, access, disposition, created);
    if (fd < 0) return posix::StatusFromErrno(errno, &resolution.path);
    try {
      posix::RememberResolution(written, resolution);
    } catch (const std::bad_alloc&) {  // only a shortcut for the next open is lost
    }
  }

  // The share check comes before the one look at the file, so that the
  // look (kept for the first stamp) shows whatever a handle of the layer
  // wrote until this one was let in.
  const bool locks_refuse = !posix::AnnounceHandle(fd, access, share);
  // Where the caller asks for the length, this look is its length query.
  posix::OpenLook look;
  bool looked;
  do {
    looked = (length == nullptr || posix::SizeQueryGoesAhead(fd)) &&
             posix::LookAtOpenFile(fd, &look);
  } while (!looked && errno == EINTR);
  if (!looked) {
    const int err = errno;
    ::close(fd);  // drops any lock taken for it
    Status status = posix::StatusFromErrno(err);
    status.length_unknown = length != nullptr;
    return status;
  }
  const struct stat& info = look.info;
  if (S_ISDIR(info.st_mode)) {  // as CreateFileW without backup semantics
    ::close(fd);
    return {Error::kAccessDenied, EISDIR};
  }
  if (disk_only && !S_ISREG(info.st_mode)) {
    ::close(fd);
    return {Error::kNotDiskFile, 0};
  }
  // O_NONBLOCK changes nothing for a regular file; anything else gets blocking
  // reads and writes back.
  if (!S_ISREG(info.st_mode)) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }

  if (Status admitted = posix::AdmitHandle(fd, info, access, share, locks_refuse);
      !admitted.ok()) {
    ::close(fd);  // drops any lock taken for it
    return admitted;
  }
  file->value = fd;
  posix::KeepOpenInfo(fd, look);
  if (length != nullptr) *length = info.st_size;
  return {};
}

}  // namespace

Status OpenFile(std::u16string_view name, Access access, Share share, Disposition disposition,
                FileHandle* file, bool* created, std::int64_t* length) {
  bool made = false;
  const Status status = OpenChecked(name, access, share, disposition, false, file, &made, length);
  if (created != nullptr) *created = status.ok() && made;
  return status;
}

void MarkRecordOnlyHandle(FileHandle file) { posix::MarkRecordOnly(posix::Fd(file)); }

Status OpenFileAsAnyProgram(std::u16string_view name, std::string_view access,
                            std::string_view share, FileHandle* file) {
  const auto has = [](std::string_view letters, char letter) {
    return letters.find(letter) != std::string_view::npos;
  };
  const Share nearest = !has(share, 'r')  ? Share::kNone
                        : has(share, 'w') ? Share::kReadWrite
                                          : Share::kRead;
  return OpenFile(name, has(access, 'w') ? Access::kReadWrite : Access::kRead, nearest,
                  Disposition::kOpenExisting, file);
}

Status OpenDiskFile(std::u16string_view name, Access access, Share share, Disposition disposition,
                    FileHandle* file) {
  bool made = false;
  return OpenChecked(name, access, share, disposition, true, file, &made);
}

Status ReadFile(FileHandle file, void* buffer, std::size_t size, std::size_t* transferred) {
  *transferred = 0;
  auto* bytes = static_cast<char*>(buffer);
  while (*transferred < size) {
    const ssize_t count = posix::SysRead(Fd(file), bytes + *transferred, size - *transferred);
    if (count < 0) {
      if (errno == EINTR) continue;
      return posix::StatusFromErrno(errno);
    }
    if (count == 0) break;  // end of file
    *transferred += static_cast<std::size_t>(count);
  }
  return {};
}

Status WriteFile(FileHandle file, const void* buffer, std::size_t size, std::size_t* transferred) {
  *transferred = 0;
  const posix::WriteNote note(Fd(file), transferred);
  const auto* bytes = static_cast<const char*>(buffer);
  while (*transferred < size) {
    const ssize_t count = posix::SysWrite(Fd(file), bytes + *transferred, size - *transferred);
    if (count < 0) {
      if (errno == EINTR) continue;
      return posix::StatusFromErrno(errno);
    }
    if (count == 0) return posix::StatusFromErrno(ENOSPC);
    *transferred += static_cast<std::size_t>(count);
  }
  return {};
}

Status SeekFile(FileHandle file, std::int64_t offset) {
  if (offset < 0) return posix::StatusFromErrno(EINVAL);
  while (posix::SysSeek(Fd(file), static_cast<off_t>(offset)) < 0) {
    if (errno != EINTR) return posix::StatusFromErrno(errno);
  }
  return {};
}

Status FileSize(FileHandle file, std::int64_t* size) {
  *size = 0;
  struct stat info;
  while (posix::SysSize(Fd(file), &info) < 0) {
    if (errno != EINTR) return posix::StatusFromErrno(errno);
  }
  *size = info.st_size;
  return {};
}

Status ReadFileAt(FileHandle file, std::int64_t offset, void* buffer, std::size_t size,
                  std::size_t* transferred) {
  *transferred = 0;
  if (offset < 0) return posix::StatusFromErrno(EINVAL);
  auto* bytes = static_cast<char*>(buffer);
  while (*transferred < size) {
    const ssize_t count = posix::SysPread(Fd(file), bytes + *transferred, size - *transferred,
                                  static_cast<off_t>(offset + *transferred));
    if (count < 0) {
      if (errno == EINTR) continue;
      return posix::StatusFromErrno(errno);
    }
    if (count == 0) break;  // end of file
    *transferred += static_cast<std::size_t>(count);
  }
  return {};
}

Status WriteFileAt(FileHandle file, std::int64_t offset, const void* buffer, std::size_t size,
                   std::size_t* transferred) {
  *transferred = 0;
  const posix::WriteNote note(Fd(file), transferred);
  if (offset < 0) return posix::StatusFromErrno(EINVAL);
  const auto* bytes = static_cast<const char*>(buffer);
  while (*transferred < size) {
    const ssize_t count = posix::SysPwrite(Fd(file), bytes + *transferred, size - *transferred,
                                   static_cast<off_t>(offset + *transferred));
    if (count < 0) {
      if (errno == EINTR) continue;
      return posix::StatusFromErrno(errno);
    }
    if (count == 0) return posix::StatusFromErrno(ENOSPC);
    *transferred += static_cast<std::size_t>(count);
  }
  return {};
}

Status FlushFile(FileHandle file) {
  while (posix::SysFlush(Fd(file)) < 0) {
    if (errno != EINTR) return posix::StatusFromErrno(errno);
  }
  return {};
}

Status ReserveSpace(FileHandle file, std::int64_t offset, std::int64_t length) {
  if (offset < 0 || length <= 0) return posix::StatusFromErrno(EINVAL);
  while (posix::SysReserve(Fd(file), static_cast<off_t>(offset), static_cast<off_t>(length)) < 0) {
    if (errno != EINTR) return posix::StatusFromErrno(errno);
  }
  return {};
}

void ReleaseReservedSpace(FileHandle file, std::int64_t offset, std::int64_t length) {
  struct stat info;
  if (offset < 0 || length <= 0 || ::fstat(Fd(file), &info) != 0) return;
  if (offset + length <= info.st_size) return;  // nothing of it lay behind the end
  // Blocks past the end show as more blocks than the length needs. A hole
  // punched there frees nothing on ext4 or XFS (they stop at the end); a
  // truncation to the length just read changes no byte and frees them. Only
  // a writer that ignores the share mode could have moved the end since, and
  // it would be appending to an archive held by this run.
  const std::int64_t needed = (info.st_size + info.st_blksize - 1) / info.st_blksize * info.st_blksize;
  if (std::int64_t{info.st_blocks} * 512 <= needed) return;
  if (!AskFaultHook(SysOp::kReserve, file).ok()) return;
  while (::ftruncate(Fd(file), info.st_size) < 0 && errno == EINTR) {
  }
}

namespace {
constexpr std::size_t kPipePage = 4096;
}  // namespace

Status OpenCopyPipe(std::size_t gather, std::size_t piece, CopyPipe* pipe) {
  *pipe = CopyPipe{};
  // Each piece spliced in may take a slot of the pipe for a part of a page at
  // either end, beside the slots of its whole pages: a piece below a page
  // would need a slot per piece.
  if (piece < kPipePage || gather < kPipePage) return {Error::kIo, EINVAL};
  const std::size_t slots = gather / kPipePage + 2 * (gather / piece + 1) + 2;
  std::size_t size = kPipePage;
  while (size < slots * kPipePage) size *= 2;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return posix::StatusFromErrno(errno);
  const int got = ::fcntl(ends[0], F_SETPIPE_SZ, static_cast<int>(size));
  if (got < 0 || static_cast<std::size_t>(got) < size) {
    const int err = got < 0 ? errno : ENOMEM;
    ::close(ends[0]);
    ::close(ends[1]);
    return posix::StatusFromErrno(err);
  }
  *pipe = CopyPipe{ends[0], ends[1], gather};
  return {};
}

void CloseCopyPipe(CopyPipe* pipe) {
  if (pipe->valid()) {
    ::close(static_cast<int>(pipe->read_end));
    ::close(static_cast<int>(pipe->write_end));
  }
  *pipe = CopyPipe{};
}

Status ReadFileToPipe(FileHandle file, CopyPipe pipe, std::size_t size, std::size_t* transferred) {
  *transferred = 0;
  while (*transferred < size) {
    const ssize_t count =
        posix::SysSpliceIn(Fd(file), static_cast<int>(pipe.write_end), size - *transferred);
    if (count < 0) {
      if (errno == EINTR) continue;
      // A file whose system cannot splice it, before anything moved.
      if ((errno == EINVAL || errno == ENOSYS) && *transferred == 0) {
        return {Error::kNotDiskFile, errno};
      }
      return posix::StatusFromErrno(errno == EAGAIN ? EIO : errno);
    }
    if (count == 0) break;  // end of file
    *transferred += static_cast<std::size_t>(count);
  }
  return {};
}

Status ZerosToPipe(CopyPipe pipe, std::size_t size) {
  static const char kZeroPage[kPipePage] = {};
  while (size > 0) {
    const ssize_t count =
        ::write(static_cast<int>(pipe.write_end), kZeroPage, std::min(size, sizeof kZeroPage));
    if (count < 0) {
      if (errno == EINTR) continue;
      return posix::StatusFromErrno(errno == EAGAIN ? EIO : errno);
    }
    size -= static_cast<std::size_t>(count);
  }
  return {};
}

Status WritePipeToFileAt(CopyPipe pipe, FileHandle file, std::int64_t offset, std::size_t size,
                         std::size_t* transferred) {
  *transferred = 0;
  const posix::WriteNote note(Fd(file), transferred);
  if (offset < 0) return posix::StatusFromErrno(EINVAL);
  while (*transferred < size) {
    const ssize_t count =
        posix::SysSpliceOut(static_cast<int>(pipe.read_end), Fd(file), size - *transferred,
                            static_cast<off_t>(offset + *transferred));
    if (count < 0) {
      if (errno == EINTR) continue;
      return posix::StatusFromErrno(errno);
    }
    if (count == 0) return posix::StatusFromErrno(EIO);  // the pipe ran dry
    *transferred += static_cast<std::size_t>(count);
  }
  return {};
}

Status CopyFileToFileAt(FileHandle source, FileHandle target, std::int64_t offset, std::size_t size,
                        std::size_t* transferred, bool* target_failed) {
  *transferred = 0;
  *target_failed = false;
  // Only where one network file system holds both, so that its server copies
  // the bytes: between local files the call moves them through this machine
  // in small steps and is slower than the pipe or a buffer (1 GiB into an
  // archive on ext4: 0.34 s, against 0.24 s through the pipe).
  struct stat from;
  struct stat to;
  if (::fstat(Fd(source), &from) != 0 || ::fstat(Fd(target), &to) != 0 ||
      from.st_dev != to.st_dev || !posix::OnNetworkFileSystem(Fd(source), nullptr, from)) {
    return {Error::kNotDiskFile, EXDEV};
  }
  const posix::WriteNote note(Fd(target), transferred);
  if (offset < 0) return posix::StatusFromErrno(EINVAL);
  for (;;) {
    const ssize_t count = posix::SysCopyRange(Fd(source), Fd(target), size,
                                              static_cast<off_t>(offset), target_failed);
    if (count >= 0) {
      *transferred = static_cast<std::size_t>(count);
      return {};
    }
    if (errno == EINTR) continue;
    switch (errno) {
      case EXDEV:       // between file systems (or kinds of them) it will not bridge
      case EINVAL:      // offsets or files it cannot copy at
      case ENOSYS:      // no such call
      case EOPNOTSUPP:  // not on this file system
        *target_failed = false;
        return {Error::kNotDiskFile, errno};
      default:
        return posix::StatusFromErrno(errno);
    }
  }
}

void CloseFile(FileHandle file) {
  if (!file.valid()) return;
  if (!AskFaultHook(SysOp::kClose, file).ok()) return;  // a failed close leaves the handle open
  posix::NoteClose(Fd(file));
  posix::ReleaseHandle(Fd(file));
}

}  // namespace zeltar::platform

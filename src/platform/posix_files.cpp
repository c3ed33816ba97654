// POSIX backend: file names, opens with Windows access and sharing, reads and writes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace zeltar::platform {
namespace posix {

Status StatusFromErrno(int err, const std::string* path) {
  switch (err) {
    case 0:
      return {Error::kIo, 0};
    case ENOENT: {
      if (path == nullptr) return {Error::kNotFound, err};
      // Only the last component missing is "not found"; a missing directory on
      // the way is "path not found", as Windows tells them apart.
      std::string parent = *path;
      while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
      const std::size_t slash = parent.rfind('/');
      parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
      struct stat info;
      const bool directory = ::stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
      return {directory ? Error::kNotFound : Error::kPathNotFound, err};
    }
    case ENOTDIR:
      return {Error::kPathNotFound, err};
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return {Error::kAccessDenied, err};
    case ETXTBSY:
    case EBUSY:
      return {Error::kSharingViolation, err};
    case ENAMETOOLONG:
    case EILSEQ:
      return {Error::kInvalidName, err};
    case ENOSPC:
    case EDQUOT:
      return {Error::kDiskFull, err};
    default:
      return {Error::kIo, err};
  }
}

namespace {

// The entry of `directory` ("" for the current one) whose name equals
// `component` when both are upper-cased; among several the byte-wise first.
// Empty when none matches.
std::string FindCaseInsensitive(const std::string& directory, const std::string& component) {
  const int fd = ::open(directory.empty() ? "." : directory.c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return {};
  }
  const std::u16string wanted = UpperWide(DecodeSystemText(component));
  std::string best;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if ((!found || name < best) && UpperWide(DecodeSystemText(name)) == wanted) {
      best = name;
      found = true;
    }
  }
  ::closedir(dir);
  return best;
}

bool Exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

std::string ResolvePath(std::u16string_view name) {
  std::string path = EncodeSystemText(name);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.empty() || Exists(path)) return path;

  std::string resolved = path[0] == '/' ? "/" : "";
  std::size_t pos = 0;
  bool matching = true;  // false once a component matched nothing: the rest stays as written
  while (pos < path.size()) {
    const std::size_t start = path.find_first_not_of('/', pos);
    if (start == std::string::npos) {
      resolved += '/';  // a trailing separator stays
      break;
    }
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string component = path.substr(start, end - start);
    const std::string prefix =
        resolved.empty() || resolved.back() == '/' ? resolved : resolved + '/';
    if (matching && component != "." && component != ".." && !Exists(prefix + component)) {
      const std::string match = FindCaseInsensitive(resolved, component);
      if (match.empty()) {
        matching = false;
      } else {
        component = match;
      }
    }
    resolved = prefix + component;
    pos = end;
  }
  return resolved;
}

}  // namespace posix

namespace {

// ---------------------------------------------------------------------------
// Share modes.
//
// Windows admits a new handle to a file only if its access lies within the
// sharing of every handle already open on that file, and the access of every
// open handle lies within the new handle's sharing:
//
//                       existing handle shares
//   new handle wants    none    read    read+write
//   read                 no     yes     yes
//   read+write           no     no      yes
//   (and the same with the roles of new and existing handle swapped)
//
// POSIX has nothing of the kind, so the rule is rebuilt here, twice:
//
// * Within this process exactly: a table of the open handles keyed by device
//   and inode, checked and updated under one mutex.
//
// * Between processes with open-file-description locks (F_OFD_SETLK) on four
//   bytes far beyond any real data. Plain fcntl() locks cannot serve: they
//   belong to the process, so two handles of one process never conflict, and
//   closing ANY descriptor of the file drops all of the process's locks on it.
//   OFD locks belong to the open file description, i.e. to one handle, and go
//   away only when that handle is closed. Every handle holds a shared lock on
//   the bytes that describe it:
//
//     byte 0  "has read access"     (every handle)
//     byte 1  "has write access"    (read+write handles)
//     byte 2  "denies read"         (sharing none)
//     byte 3  "denies write"        (sharing none or read)
//
//   A new handle first takes its own locks and only then asks (F_OFD_GETLK
//   with F_WRLCK, which reports any lock held by another description) whether
//   the opposing bytes are held: its access against the others' denials, its
//   denials against the others' access. Announcing before checking is safe
//   against races: of two opens racing for the same file, both may fail, but
//   never both succeed.
//
// Limits: the locks are advisory, so programs that do not use this layer are
// not held back. Where the file system refuses such locks (ENOLCK, ENOTSUP,
// EINVAL, as some network file systems do) only the in-process rule applies.
// Descriptors are close-on-exec, so started programs inherit neither handles
// nor locks.
// ---------------------------------------------------------------------------

struct FileId {
  dev_t device;
  ino_t inode;
  bool operator<(const FileId& other) const {
    return std::pair(device, inode) < std::pair(other.device, other.inode);
  }
};

struct OpenRecord {
  int fd;
  Access access;
  Share share;
};

bool Writes(Access access) { return access == Access::kReadWrite; }
bool SharesRead(Share share) { return share != Share::kNone; }
bool SharesWrite(Share share) { return share == Share::kReadWrite; }

// The Windows rule for one pair of handles.
bool Compatible(Access new_access, Share new_share, const OpenRecord& open) {
  const bool new_within_open = SharesRead(open.share) && (!Writes(new_access) || SharesWrite(open.share));
  const bool open_within_new = SharesRead(new_share) && (!Writes(open.access) || SharesWrite(new_share));
  return new_within_open && open_within_new;
}

std::mutex g_handles_mutex;
std::multimap<FileId, OpenRecord> g_handles;  // guarded by g_handles_mutex

constexpr off_t kLockBase = 0x7FFFFFFF00000000;  // far beyond any real data
enum LockByte : off_t { kHasRead = 0, kHasWrite = 1, kDeniesRead = 2, kDeniesWrite = 3 };

enum class LockResult { kGranted, kConflict, kUnsupported };

bool LocksUnsupported(int err) {
  return err == ENOLCK || err == ENOTSUP || err == EOPNOTSUPP || err == EINVAL;
}

int LockCall(int fd, int command, short type, off_t start, off_t length, flock* result) {
  flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  int rc;
  do {
    rc = ::fcntl(fd, command, &lock);
  } while (rc < 0 && errno == EINTR);
  if (result != nullptr) *result = lock;
  return rc;
}

// Takes the shared locks that describe the handle, then looks for locks of
// other handles that refuse it.
LockResult AnnounceAndCheck(int fd, Access access, Share share) {
  bool held[4] = {true, Writes(access), !SharesRead(share), !SharesWrite(share)};
  for (off_t byte = 0; byte < 4; ++byte) {
    if (!held[byte]) continue;
    if (LockCall(fd, F_OFD_SETLK, F_RDLCK, kLockBase + byte, 1, nullptr) < 0) {
      const int err = errno;
      LockCall(fd, F_OFD_SETLK, F_UNLCK, kLockBase, 4, nullptr);
      if (err == EAGAIN || err == EACCES) return LockResult::kConflict;  // a foreign write lock
      return LockResult::kUnsupported;
    }
  }
  bool opposed[4] = {!SharesRead(share), !SharesWrite(share), true, Writes(access)};
  for (off_t byte = 0; byte < 4; ++byte) {
    if (!opposed[byte]) continue;
    flock found;
    if (LockCall(fd, F_OFD_GETLK, F_WRLCK, kLockBase + byte, 1, &found) < 0) {
      const int err = errno;
      LockCall(fd, F_OFD_SETLK, F_UNLCK, kLockBase, 4, nullptr);
      return LocksUnsupported(err) ? LockResult::kUnsupported : LockResult::kConflict;
    }
    if (found.l_type != F_UNLCK) return LockResult::kConflict;
  }
  return LockResult::kGranted;
}

// ---------------------------------------------------------------------------
// Test seam: the hook asked before every file-system call.
// ---------------------------------------------------------------------------

std::mutex g_hook_mutex;
FaultHook g_hook = nullptr;  // guarded by g_hook_mutex
void* g_hook_context = nullptr;

Status AskHook(SysOp op, FileHandle file) {
  FaultHook hook;
  void* context;
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    hook = g_hook;
    context = g_hook_context;
  }
  return hook == nullptr ? Status{} : hook(op, file, context);
}

int Fd(FileHandle file) { return static_cast<int>(file.value); }

bool IsUsableName(std::u16string_view name) {
  if (name.empty()) return false;
  return name.find_first_of(u"*?", 0, 2) == std::u16string_view::npos &&
         name.find(u'\0') == std::u16string_view::npos;
}

// Opens the file as Windows would open it before any sharing check: an
// existing file as it is, a missing one (kOpenAlways) created exclusively.
int OpenDescriptor(const std::string& path, Access access, Disposition disposition) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is cleared afterwards.
  const int flags = (Writes(access) ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd;
    do {
      fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != ENOENT || disposition != Disposition::kOpenAlways) return fd;
    do {
      fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != EEXIST) return fd;
    // Another process created it in between: open the existing file.
  }
  errno = ENOENT;  // a dangling symbolic link: neither opened nor created
  return -1;
}

}  // namespace

std::string DescribeNativeError(int native) { return std::strerror(native); }

Status OpenFile(std::u16string_view name, Access access, Share share, Disposition disposition,
                FileHandle* file) {
  *file = FileHandle{};
  if (Status hook = AskHook(SysOp::kOpen, FileHandle{}); !hook.ok()) return hook;
  if (!IsUsableName(name)) return {Error::kInvalidName, EINVAL};
  const std::string path = posix::ResolvePath(name);
  const int fd = OpenDescriptor(path, access, disposition);
  if (fd < 0) return posix::StatusFromErrno(errno, &path);

  struct stat info;
  if (::fstat(fd, &info) < 0) {
    const int err = errno;
    ::close(fd);
    return posix::StatusFromErrno(err);
  }
  if (S_ISDIR(info.st_mode)) {  // as CreateFileW without backup semantics
    ::close(fd);
    return {Error::kAccessDenied, EISDIR};
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  const FileId id{info.st_dev, info.st_ino};
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  const auto [first, last] = g_handles.equal_range(id);
  for (auto it = first; it != last; ++it) {
    if (!Compatible(access, share, it->second)) {
      ::close(fd);
      return {Error::kSharingViolation, EBUSY};
    }
  }
  if (AnnounceAndCheck(fd, access, share) == LockResult::kConflict) {
    ::close(fd);  // drops the locks just taken
    return {Error::kSharingViolation, EBUSY};
  }
  g_handles.emplace(id, OpenRecord{fd, access, share});
  file->value = fd;
  return {};
}

Status ReadFile(FileHandle file, void* buffer, std::size_t size, std::size_t* transferred) {
  *transferred = 0;
  if (Status hook = AskHook(SysOp::kRead, file); !hook.ok()) return hook;
  auto* bytes = static_cast<char*>(buffer);
  while (*transferred < size) {
    const ssize_t count = ::read(Fd(file), bytes + *transferred, size - *transferred);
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
  if (Status hook = AskHook(SysOp::kWrite, file); !hook.ok()) return hook;
  const auto* bytes = static_cast<const char*>(buffer);
  while (*transferred < size) {
    const ssize_t count = ::write(Fd(file), bytes + *transferred, size - *transferred);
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
  if (Status hook = AskHook(SysOp::kSeek, file); !hook.ok()) return hook;
  if (offset < 0) return posix::StatusFromErrno(EINVAL);
  if (::lseek(Fd(file), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return posix::StatusFromErrno(errno);
  }
  return {};
}

Status FileSize(FileHandle file, std::int64_t* size) {
  *size = 0;
  if (Status hook = AskHook(SysOp::kSize, file); !hook.ok()) return hook;
  struct stat info;
  if (::fstat(Fd(file), &info) < 0) return posix::StatusFromErrno(errno);
  *size = info.st_size;
  return {};
}

void CloseFile(FileHandle file) {
  if (!file.valid()) return;
  if (!AskHook(SysOp::kClose, file).ok()) return;  // a failed close leaves the handle open
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  for (auto it = g_handles.begin(); it != g_handles.end(); ++it) {
    if (it->second.fd == Fd(file)) {
      g_handles.erase(it);
      break;
    }
  }
  // Closed under the mutex, so that no open in this process sees the record gone
  // while the handle's locks are still held.
  ::close(Fd(file));
}

void SetFaultHook(FaultHook hook, void* context) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_hook = hook;
  g_hook_context = context;
}

}  // namespace zeltar::platform

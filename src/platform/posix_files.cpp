// POSIX backend: file names, opens, reads, writes, sizes and the test seam.
#include <dirent.h>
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
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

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
std::string ScanForMatch(const std::string& directory, const std::string& component) {
  const int fd =
      ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

// The last answer of ScanForMatch, with the state of its directory when it was
// asked. Creating, removing or renaming an entry changes a directory's
// modification and change times, so an unchanged directory gives the same
// answer; an archive name that the command line upper-cased is thus matched
// once per run instead of once per entry. (Where time stamps are coarse, an
// entry made in the same clock tick as that lookup goes unseen until the
// directory changes again; multigrain time stamps leave no such gap.)
struct KnownMatch {
  std::string directory;
  std::string component;
  std::string match;
  struct stat state;
};
std::mutex g_match_mutex;
std::optional<KnownMatch> g_known_match;  // guarded by g_match_mutex

bool SameDirectoryState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::string FindCaseInsensitive(const std::string& directory, const std::string& component) {
  struct stat state;
  // Taken before the scan: a change during it makes the next call scan again.
  const bool known = ::stat(directory.empty() ? "." : directory.c_str(), &state) == 0;
  if (known) {
    std::lock_guard<std::mutex> lock(g_match_mutex);
    if (g_known_match && g_known_match->directory == directory &&
        g_known_match->component == component && SameDirectoryState(g_known_match->state, state)) {
      return g_known_match->match;
    }
  }
  std::string match = ScanForMatch(directory, component);
  std::lock_guard<std::mutex> lock(g_match_mutex);
  if (known) {
    g_known_match = KnownMatch{directory, component, match, state};
  } else {
    g_known_match.reset();
  }
  return match;
}

bool Exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// The directory that holds the last component of a path ("." for none).
std::string ParentDirectory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The last name that opened only after its last component was matched in
// another case: the name as written, the name opened, and the state of their
// directory taken after the name as written failed to open. While the
// directory keeps that state no entry has come or gone in it (the same limits
// as for FindCaseInsensitive), so the name as written is still missing and
// resolves the same way: the next open of it goes straight to the name found.
struct KnownResolution {
  std::string written;
  std::string resolved;
  struct stat state;
};
std::mutex g_resolution_mutex;
std::optional<KnownResolution> g_known_resolution;  // guarded by g_resolution_mutex

// The name found for `written` last time, while its directory is unchanged.
std::optional<std::string> RememberedResolution(const std::string& written) {
  std::optional<KnownResolution> known;
  {
    std::lock_guard<std::mutex> lock(g_resolution_mutex);
    if (!g_known_resolution || g_known_resolution->written != written) return std::nullopt;
    known = g_known_resolution;
  }
  struct stat state;
  if (::stat(ParentDirectory(written).c_str(), &state) != 0 ||
      !SameDirectoryState(known->state, state)) {
    return std::nullopt;
  }
  return known->resolved;
}

// Keeps `resolved` for `written` when only the last component differs;
// `state` (may be null) is their directory's, taken before the name was resolved.
void RememberResolution(const std::string& written, const std::string& resolved,
                        const struct stat* state) {
  std::lock_guard<std::mutex> lock(g_resolution_mutex);
  if (state != nullptr && resolved != written && written.back() != '/' &&
      ParentDirectory(resolved) == ParentDirectory(written)) {
    g_known_resolution = KnownResolution{written, resolved, *state};
  } else if (g_known_resolution && g_known_resolution->written == written) {
    g_known_resolution.reset();
  }
}

}  // namespace

// The name as written, in system form: "\\" becomes "/".
std::string WrittenPath(std::u16string_view name) {
  std::string path = EncodeSystemText(name);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

std::string ResolvePath(std::u16string_view name) {
  std::string path = WrittenPath(name);
  if (path.empty() || Exists(path)) return path;

  std::string resolved = path[0] == '/' ? "/" : "";
  std::size_t pos = 0;
  bool matching = true;    // false once a component matched nothing: the rest stays as written
  bool as_written = true;  // every component so far as written: then the last one is missing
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
    // The whole name as written was just found missing: its last component
    // behind unchanged ones needs no second look.
    const bool known_missing = as_written && end == path.size();
    if (matching && component != "." && component != ".." &&
        (known_missing || !Exists(prefix + component))) {
      const std::string match = FindCaseInsensitive(resolved, component);
      if (match.empty()) {
        matching = false;
      } else {
        component = match;
        as_written = false;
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

// ---------------------------------------------------------------------------
// The fstat() of the open, kept for the first stamp asked of the handle, which
// reads the change count anyway: when no change has been reported since the
// last count, the open's answer is the file's state now (QueryFileStamp). Any
// write of this process drops every kept result first. A length query always
// asks the system: the source's length must include a change made after the
// open by a program that ignores share modes.
// ---------------------------------------------------------------------------

struct KeptInfo {
  int fd = -1;
  struct stat info;
};
std::mutex g_kept_mutex;
KeptInfo g_kept[2];  // guarded by g_kept_mutex; the archive and its source

void KeepInfo(int fd, const struct stat& info) {
  std::lock_guard<std::mutex> lock(g_kept_mutex);
  KeptInfo* slot = &g_kept[0];  // none free: a lost result only costs an fstat later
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
  std::lock_guard<std::mutex> lock(g_kept_mutex);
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
  std::lock_guard<std::mutex> lock(g_kept_mutex);
  for (KeptInfo& kept : g_kept) {
    if (kept.fd == fd) kept.fd = -1;
  }
}

// Before any write: whatever file it reaches, no kept result may outlive it.
void ForgetAllKeptInfo() {
  std::lock_guard<std::mutex> lock(g_kept_mutex);
  for (KeptInfo& kept : g_kept) kept.fd = -1;
}

void NoteOwnWrite(int fd);

// Tells the stamps, once a write is over, that it moved bytes to its file.
class OwnWrite {
 public:
  OwnWrite(int fd, const std::size_t* transferred) : fd_(fd), transferred_(transferred) {}
  ~OwnWrite() {
    if (*transferred_ > 0) NoteOwnWrite(fd_);
  }
  OwnWrite(const OwnWrite&) = delete;
  OwnWrite& operator=(const OwnWrite&) = delete;

 private:
  int fd_;
  const std::size_t* transferred_;
};

bool IsUsableName(std::u16string_view name) {
  if (name.empty()) return false;
  return name.find_first_of(u"*?", 0, 2) == std::u16string_view::npos &&
         name.find(u'\0') == std::u16string_view::npos;
}

// Opens the file as Windows would open it before any sharing check: an
// existing file as it is, a missing one (kOpenAlways) created exclusively.
int OpenDescriptor(const std::string& path, Access access, Disposition disposition) {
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
    if (fd >= 0 || errno != EEXIST) return fd;
    // Another process created it in between: open the existing file.
  }
  errno = ENOENT;  // a dangling symbolic link: neither opened nor created
  return -1;
}

}  // namespace

std::string DescribeNativeError(int native) { return std::strerror(native); }

namespace {

// OpenFile, and with `disk_only` OpenDiskFile: the file type is known from the
// open's own fstat, before any share-mode lock is taken.
Status OpenChecked(std::u16string_view name, Access access, Share share, Disposition disposition,
                   bool disk_only, FileHandle* file) {
  *file = FileHandle{};
  if (Status hook = AskHook(SysOp::kOpen, FileHandle{}); !hook.ok()) return hook;
  if (!IsUsableName(name)) return {Error::kInvalidName, EINVAL};
  // A name that exists as written (the usual case) opens at the first try;
  // only a failed open pays for resolving the name component by component,
  // and a name resolved before in an unchanged directory opens as resolved.
  const std::string written = posix::WrittenPath(name);
  int fd = -1;
  if (std::optional<std::string> known = posix::RememberedResolution(written)) {
    fd = OpenDescriptor(*known, access, Disposition::kOpenExisting);
  }
  if (fd < 0) fd = OpenDescriptor(written, access, Disposition::kOpenExisting);
  if (fd < 0) {
    struct stat directory;
    const bool directory_known = ::stat(posix::ParentDirectory(written).c_str(), &directory) == 0;
    const std::string path = posix::ResolvePath(name);
    fd = OpenDescriptor(path, access, disposition);
    if (fd < 0) return posix::StatusFromErrno(errno, &path);
    try {
      posix::RememberResolution(written, path, directory_known ? &directory : nullptr);
    } catch (const std::bad_alloc&) {  // only a shortcut for the next open is lost
    }
  }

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

  if (Status admitted = posix::AdmitHandle(fd, info, access, share); !admitted.ok()) {
    ::close(fd);  // drops any lock taken for it
    return admitted;
  }
  file->value = fd;
  KeepInfo(fd, info);
  return {};
}

}  // namespace

Status OpenFile(std::u16string_view name, Access access, Share share, Disposition disposition,
                FileHandle* file) {
  return OpenChecked(name, access, share, disposition, false, file);
}

Status OpenDiskFile(std::u16string_view name, Access access, Share share, Disposition disposition,
                    FileHandle* file) {
  return OpenChecked(name, access, share, disposition, true, file);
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
  ForgetAllKeptInfo();
  const OwnWrite note(Fd(file), transferred);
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

Status ReadFileAt(FileHandle file, std::int64_t offset, void* buffer, std::size_t size,
                  std::size_t* transferred) {
  *transferred = 0;
  if (Status hook = AskHook(SysOp::kRead, file); !hook.ok()) return hook;
  if (offset < 0) return posix::StatusFromErrno(EINVAL);
  auto* bytes = static_cast<char*>(buffer);
  while (*transferred < size) {
    const ssize_t count = ::pread(Fd(file), bytes + *transferred, size - *transferred,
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
  ForgetAllKeptInfo();
  const OwnWrite note(Fd(file), transferred);
  if (Status hook = AskHook(SysOp::kWrite, file); !hook.ok()) return hook;
  if (offset < 0) return posix::StatusFromErrno(EINVAL);
  const auto* bytes = static_cast<const char*>(buffer);
  while (*transferred < size) {
    const ssize_t count = ::pwrite(Fd(file), bytes + *transferred, size - *transferred,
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

namespace {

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

std::mutex g_stamp_mutex;

struct ChangeWatch {
  int inotify = -2;  // -2: not tried yet, -1: not available
  int watch = -1;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t changes = 0;
};
ChangeWatch g_watch;  // guarded by g_stamp_mutex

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
KnownGeneration g_generation;  // guarded by g_stamp_mutex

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
  std::lock_guard<std::mutex> lock(g_stamp_mutex);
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
std::vector<DeviceGrain> g_devices;  // guarded by g_stamp_mutex

// The change time seen by the last stamp, and whether we wrote to the file
// through that descriptor since.
struct ChangeTimeSeen {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t changed = 0;
  bool written = false;
};
ChangeTimeSeen g_seen;  // guarded by g_stamp_mutex

StampGuard g_stamp_guard = StampGuard::kAuto;  // guarded by g_stamp_mutex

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
  std::lock_guard<std::mutex> lock(g_stamp_mutex);
  if (g_seen.fd == fd) g_seen.written = true;
}

void ForgetChangeTime(int fd) {
  std::lock_guard<std::mutex> lock(g_stamp_mutex);
  if (g_seen.fd == fd) g_seen = ChangeTimeSeen{};
}

}  // namespace

Status QueryFileStamp(FileHandle file, FileStamp* stamp) {
  *stamp = FileStamp{};
  const int fd = Fd(file);
  FreshInfo fresh;
  struct stat info;
  const bool kept = TakeKeptInfo(fd, &info);
  if (!kept) {
    if (!Restat(fd, &fresh)) return posix::StatusFromErrno(errno);
    info = fresh.info;
  }
  std::lock_guard<std::mutex> lock(g_stamp_mutex);
  NoteChangeTime(fd, info);
  if (StampsSuffice(fd, info)) {
    // The open's fstat came before the share check: only a stamp taken now
    // shows what was written until then.
    if (kept && !Restat(fd, &fresh)) return posix::StatusFromErrno(errno);
    info = fresh.info;
    stamp->generation = fresh.born >= 0 ? static_cast<std::uint64_t>(fresh.born)
                                        : Generation(fd, info);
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

void SetStampGuard(StampGuard guard) {
  std::lock_guard<std::mutex> lock(g_stamp_mutex);
  g_stamp_guard = guard;
}

void CloseFile(FileHandle file) {
  if (!file.valid()) return;
  if (!AskHook(SysOp::kClose, file).ok()) return;  // a failed close leaves the handle open
  ForgetGeneration(Fd(file));
  ForgetChangeTime(Fd(file));
  ForgetKeptInfo(Fd(file));
  posix::ReleaseHandle(Fd(file));
}

void SetFaultHook(FaultHook hook, void* context) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_hook = hook;
  g_hook_context = context;
}

}  // namespace zeltar::platform

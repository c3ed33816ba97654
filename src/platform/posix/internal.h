// Helpers shared by the POSIX backend's source files (not part of the layer's API).
#ifndef ZELTAR_PLATFORM_POSIX_INTERNAL_H_
#define ZELTAR_PLATFORM_POSIX_INTERNAL_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/stamp_proof.h"

namespace zeltar::platform::posix {

// The descriptor behind a handle.
inline int Fd(FileHandle file) { return static_cast<int>(file.value); }

// UTF-8 bytes of the system to UTF-16: a byte that does not belong to a valid
// sequence becomes the lone surrogate U+DC00 + byte (U+DC80..U+DCFF).
std::u16string DecodeSystemText(std::string_view bytes);

// UTF-16 to UTF-8 bytes of the system: U+DC80..U+DCFF alone give back their byte;
// other lone surrogates are written in the three-byte form.
std::string EncodeSystemText(std::u16string_view wide);

// How often this process has changed its environment (SetEnvironmentValue):
// what is worked out from the environment holds while the count stands.
std::uint64_t EnvironmentGeneration();

// The system path for a layer name as written: "\\" becomes "/", nothing else.
std::string WrittenPath(std::u16string_view name);

// The system path for a layer name: "\" becomes "/" and every missing component is
// matched case-insensitively against its directory (exact match first, then the
// byte-wise first of the case-insensitive matches). Components that match nothing
// stay as written.
std::string ResolvePath(std::u16string_view name);

// ResolvePath's answer, and the state of the directory that holds its last
// component when that component was looked up in a listing this state shows
// unchanged. `written` says what is known of the name as written.
struct Resolution {
  std::string path;
  std::optional<struct stat> parent_state;
};
enum class WrittenName {
  kUnknown,    // looked at first: when it exists it is the answer
  kMissing,    // just found missing
  kUnchecked,  // not looked at as a whole; each component is tried as written first
};
Resolution ResolveName(const std::string& written_path, WrittenName written);

// Whether the last name resolved had its directory part, as written, matched
// in another case, and `written` has that same directory part: it is then
// likely missing as written too.
bool ParentResolvedLastTime(const std::string& written);

// The directory that holds the last component of a path ("." for none).
std::string ParentDirectory(const std::string& path);

// Tests only: how many times a directory's state was taken to tell whether
// what was kept of it (a listing, a resolution) still holds.
std::uint64_t DirectoryStats();

// The name that `written` opened as last time, after its last component was
// matched in another case, while their directory keeps the state it had then
// (no entry has come or gone): the next open of it goes straight there.
std::optional<std::string> RememberedResolution(const std::string& written);

// Keeps the resolution for `written` when only the last component differs and
// the resolution carries its directory's state.
void RememberResolution(const std::string& written, const Resolution& resolution);

// The one mapping from errno to the layer's errors. `path` (may be null) is the
// name that failed to open; with it ENOENT tells a missing file from a missing
// directory on the way.
Status StatusFromErrno(int err, const std::string* path = nullptr);

// The share check of a new descriptor `fd` against other handles, in this
// process or another: takes the locks that describe its access and sharing,
// then asks for locks that refuse it; false when there are such. Made before
// the descriptor's file is looked at, so that the look shows what any
// handle of the layer wrote before it.
bool AnnounceHandle(int fd, Access access, Share share);

// Admits the announced descriptor `fd` (file `info`) under the Windows
// share-mode rule and records it; `locks_refuse` is AnnounceHandle's
// refusal. A refusal gives kSharingViolation, marked by_this_process when a
// handle of this process refuses it; the caller then closes `fd`.
// Must be called with the descriptor still open and not yet handed out.
Status AdmitHandle(int fd, const struct stat& info, Access access, Share share,
                   bool locks_refuse);

// Forgets an admitted handle and closes its descriptor, which drops its locks.
void ReleaseHandle(int fd);

// MarkRecordOnlyHandle for an admitted descriptor.
void MarkRecordOnly(int fd);

// The one look at a new descriptor's file, after its share check: type,
// identity, length and times, with the birth time where the file system
// gives one (-1 where not) and the proof clock read just before it. Kept
// for the handle's first stamp. `info` is left unset until a look fills it,
// which writes every field.
struct OpenLook {
  struct stat info;
  std::int64_t born = -1;
  std::int64_t clock = 0;
};
bool LookAtOpenFile(int fd, OpenLook* look);

// What the stamps learn from the other calls, each through one function: the
// look of an open (kept for the handle's first stamp), every write (after
// it, with the bytes it moved, 0 for none) and every close (before the
// descriptor goes).
void KeepOpenInfo(int fd, const OpenLook& look);
void NoteWrite(int fd, std::size_t transferred);
void NoteClose(int fd);

// The parts of the stamps (posix/stamps.cpp) that keep state of their own.
//
// posix/change_watch.cpp: the change count of the descriptor's file, which is
// watched from now on (a new watch never gives an earlier count); false when
// it cannot be watched. CurrentChangeCount is the count as it stands, with
// nothing new read; StopWatching drops the watch if it is on `info`'s file;
// Watching says whether the watch is on it.
bool CountChanges(int fd, const struct stat& info, std::uint64_t* changes);
std::uint64_t CurrentChangeCount();
// Reads every event queued on the non-blocking inotify descriptor `inotify`
// and hands each one's watch and mask to `on_event`.
void ReadInotifyEvents(int inotify, void (*on_event)(int watch, std::uint32_t mask));
void StopWatching(const struct stat& info);
bool Watching(const struct stat& info);
// posix/stamps.cpp: the stamps without proof counted so far are forgotten,
// so that a file is watched again only as it would be the first time.
void ForgetUnprovenStamps();
//
// posix/stamp_grain.cpp: NoteChangeTime takes the change time a stamp of `fd`
// has just read, and with it the device's grain when a write of ours lies
// between it and the last one; StampsSuffice says whether the device's stamps
// alone guard the file (and then drops a watch on it); NoteOwnWrite follows a
// write through `fd` that moved bytes; ForgetChangeTime a close.
void NoteChangeTime(int fd, const struct stat& info);
bool StampsSuffice(int fd, const struct stat& info);
// ProbeFileDevice decides the grain of the device of `fd`'s file where no
// write has told it yet, by a probe in the file's directory (once per device
// and run); whether the device then stamps multigrain.
bool ProbeFileDevice(int fd, const struct stat& info);
void NoteOwnWrite(int fd);
void ForgetChangeTime(int fd);
//
// posix/directory_watch.cpp: WatchDirectory sets a watch on the directory
// `path`, which must still be the one of `state`, and gives its number, with
// the count of its events so far in `*since`; -1 where none can be had (the
// caller's thread is not the one that set the first watch, or too many are
// set). DirectoryChangedSince says whether an entry of it may have come or
// gone since that count; StopWatchingDirectory ends the watch. The watches
// block two signals in their thread: UnblockWatchSignals takes them out of
// `mask` again for a started program. Every call but that one holds the
// listings' lock.
int WatchDirectory(const char* path, const struct stat& state, std::uint64_t* since);
bool DirectoryChangedSince(int watch, std::uint64_t since);
void StopWatchingDirectory(int watch);
void UnblockWatchSignals(sigset_t* mask);
// WatchEpoch moves on with every event of any watch taken in, every watch
// begun or ended and every change of the process's mounts told: while it
// stands, no watched directory has had an entry made, removed or renamed and
// no mount came or went. WatchesQuiet is the one check for all of them: one
// poll that takes in what is queued (moving the epoch on) and says whether
// nothing was; false off the watching thread, with no watch, or where it
// cannot tell.
std::uint64_t WatchEpoch();
bool WatchesQuiet();
// posix/names.cpp: every watch of a kept listing ends, so that no directory
// stays open once the run's entries are done; the listings that their watch
// alone guarded go with it.
void ForgetWatchedListings();
// posix/change_watch.cpp: the end of every watch of the run's entries, the
// file's and the directories' (EndChangeWatches); the watches name it.
void EndRunWatches();
//
// The proofs (posix/stamp_grain.cpp), by the rule of platform/stamp_proof.h.
// The longest tick of the kernel's coarse clock, by which a change's time may
// lag the clock that the proof reads.
constexpr std::int64_t kLongestTick = 10000000;  // ns
// The clock the proofs read (the test seam's while one is set).
std::int64_t ProofClock();
// The rule for `info`, a state of a file open as `fd` or (fd -1) named
// `path`, looked at just after `now`, with its device's facts.
bool StateProvesChanges(int fd, const char* path, const struct stat& info, std::int64_t now);
bool OnNetworkFileSystem(int fd, const char* path, const struct stat& info);
// Under the test seam, the times it gives every file; else nothing changes.
void ApplyStampSeam(struct stat* info);
// The test's guard watches a file from its first stamp.
bool WatchOnFirstStamp();

inline std::int64_t Nanoseconds(const struct timespec& time) {
  return std::int64_t{time.tv_sec} * 1000000000 + time.tv_nsec;
}

// The system calls on files, each through the test seam (fault_seam.h): a
// fault may fail one (-1 and errno, EINTR included) or cut its count, as the
// system itself may; callers loop as they would for the system's own. Each
// is the call of the same name less "Sys" (SysSeek is lseek from the start,
// SysSize fstat, SysLock fcntl with a lock command, SysFlush fdatasync).
ssize_t SysRead(int fd, void* buffer, std::size_t size);
ssize_t SysPread(int fd, void* buffer, std::size_t size, off_t offset);
ssize_t SysWrite(int fd, const void* buffer, std::size_t size);
ssize_t SysPwrite(int fd, const void* buffer, std::size_t size, off_t offset);
off_t SysSeek(int fd, off_t offset);
int SysSize(int fd, struct stat* info);
// The seam's say on a length query that an open's look answers: false (with
// errno) when the fault fails or interrupts it.
bool SizeQueryGoesAhead(int fd);
int SysLock(int fd, int command, struct flock* lock);
int SysFlush(int fd);
// splice from `fd`'s position into the pipe (a read), from the pipe to `fd`
// at `offset` (a write, recorded with the bytes read back when a record hook
// is set), and fallocate with FALLOC_FL_KEEP_SIZE (kReserve).
ssize_t SysSpliceIn(int fd, int pipe_write, std::size_t size);
ssize_t SysSpliceOut(int pipe_read, int fd, std::size_t size, off_t offset);
int SysReserve(int fd, off_t offset, off_t length);
// copy_file_range from `in`'s position to `out` at `offset`: a read of `in`
// and a write of `out` for the seam, asked in that order, `*out_failed` set
// when the failure is the write's (recorded as SysSpliceOut records).
ssize_t SysCopyRange(int in, int out, std::size_t size, off_t offset, bool* out_failed);

// Calls NoteWrite when the write it guards is over, whichever way it ends.
class WriteNote {
 public:
  WriteNote(int fd, const std::size_t* transferred) : fd_(fd), transferred_(transferred) {}
  ~WriteNote() { NoteWrite(fd_, *transferred_); }
  WriteNote(const WriteNote&) = delete;
  WriteNote& operator=(const WriteNote&) = delete;

 private:
  int fd_;
  const std::size_t* transferred_;
};

}  // namespace zeltar::platform::posix

#endif  // ZELTAR_PLATFORM_POSIX_INTERNAL_H_

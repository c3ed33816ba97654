// Operating-system operations used by the archiver, in neutral types.
//
// Every name, access, sharing and disposition here means what the Win32 call of
// the same purpose means (CreateFileW, ReadFile, GetEnvironmentVariableW, ...).
// Exactly one backend defines all of them: the win32_*.cpp files on Windows, the
// posix_*.cpp files elsewhere, where the documented equivalences give the same effects;
// fault_seam.cpp holds the test seam for both. Nothing outside this folder
// includes an operating-system header.
//
// Threads: the program calls the layer from one thread. RunProcess alone may
// run on a second thread while the first goes on calling (the tests hold a
// file through a started child that way); what it shares with the other calls
// is locked. No other call may run concurrently with another.
#ifndef ZELTAR_PLATFORM_PLATFORM_H_
#define ZELTAR_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zeltar::platform {

// The failures the archiver tells apart. `native` keeps errno or GetLastError()
// for diagnostics only; no caller branches on it.
enum class Error {
  kNone = 0,
  kNotFound,          // ERROR_FILE_NOT_FOUND, ENOENT on the last component
  kPathNotFound,      // ERROR_PATH_NOT_FOUND, a missing directory on the way
  kAccessDenied,      // ERROR_ACCESS_DENIED (a directory opened as a file included)
  kSharingViolation,  // ERROR_SHARING_VIOLATION: another handle's share mode refuses the open
  kInvalidName,       // ERROR_INVALID_NAME: empty, wildcards, unusable characters
  kDiskFull,          // ERROR_DISK_FULL, ENOSPC
  kNotDiskFile,       // OpenDiskFile: a device, FIFO, socket or console, not a disk file
  kIo,                // any other failure
};

// [[nodiscard]]: a status that a caller drops is a compiler warning; one
// ignored on purpose is cast to void where the reason is written.
struct [[nodiscard]] Status {
  Error error = Error::kNone;
  int native = 0;
  // kSharingViolation only: a handle of this very process refuses the open,
  // so waiting for the file cannot help while that handle stays open.
  bool by_this_process = false;
  // OpenFile with a length asked for only: the file opened, but its length
  // could not be learnt, and it was closed again.
  bool length_unknown = false;
  bool ok() const { return error == Error::kNone; }
};

// Text of a native error code, for diagnostics.
std::string DescribeNativeError(int native);

// An open file. Opaque to callers: the value is a descriptor or a HANDLE.
struct FileHandle {
  std::intptr_t value = -1;
  bool valid() const { return value != -1; }
};

enum class Access { kRead, kReadWrite };                // GENERIC_READ [| GENERIC_WRITE]
enum class Share { kNone, kRead, kReadWrite,            // 0, FILE_SHARE_READ [| FILE_SHARE_WRITE]
                   kReadWriteDelete };  // | FILE_SHARE_DELETE; POSIX: as kReadWrite
enum class Disposition { kOpenExisting, kOpenAlways };  // OPEN_EXISTING, OPEN_ALWAYS

// CreateFileW. A refused open changes nothing on disk; with kOpenAlways a
// missing file is created empty. The position of a new handle is 0.
// `created` (when given) says whether this open made the file. `length`
// (when given) gets the file's length as it stands once the handle is let
// in, as FileSize would give it then (and is asked of the test seam as a
// size query); where it cannot be learnt the file is closed again and the
// status says length_unknown.
Status OpenFile(std::u16string_view name, Access access, Share share, Disposition disposition,
                FileHandle* file, bool* created = nullptr, std::int64_t* length = nullptr);

// OpenFile for a file that must be a disk file: a regular file on POSIX (fstat),
// on Windows FILE_TYPE_DISK (GetFileType) and no volume or disk (one that
// answers IOCTL_DISK_GET_LENGTH_INFO). Anything else (a device such as
// /dev/zero, /dev/sda, \\.\C:, COM1, AUX or CON, a FIFO, a socket) is closed
// again at once and gives kNotDiskFile, so that nothing reads it forever,
// blocks on it or writes over a file system. A missing file created by
// kOpenAlways is a disk file.
Status OpenDiskFile(std::u16string_view name, Access access, Share share, Disposition disposition,
                    FileHandle* file);

// ReadFile at the current position; `*transferred` < `size` only at the end of
// the file or on failure. The position moves on by the bytes transferred.
Status ReadFile(FileHandle file, void* buffer, std::size_t size, std::size_t* transferred);

// WriteFile at the current position; a short count comes with a failure.
Status WriteFile(FileHandle file, const void* buffer, std::size_t size, std::size_t* transferred);

// SetFilePointerEx to an absolute offset (beyond the end is allowed).
Status SeekFile(FileHandle file, std::int64_t offset);

// GetFileSizeEx: the full 64-bit length.
Status FileSize(FileHandle file, std::int64_t* size);

// fdatasync / FlushFileBuffers: what was written through the handle reaches
// the disk, with the file's length, before the call returns.
Status FlushFile(FileHandle file);

// CloseHandle; an invalid handle is ignored. Never truncates.
void CloseFile(FileHandle file);

// Marks `file` as a handle through which the run only records what it does
// (the trace), never one it reads or appends through: a sharing violation
// that only such handles cause is reported as another process's would be
// (by_this_process false), so that the file can be opened with writers
// allowed and read. The share rule itself is unchanged.
void MarkRecordOnlyHandle(FileHandle file);

// ReadFile and WriteFile at an absolute offset, in one call where the system
// allows (pread/pwrite, or an OVERLAPPED offset). Same counts and failures as
// ReadFile and WriteFile; the handle's position afterwards is unspecified.
Status ReadFileAt(FileHandle file, std::int64_t offset, void* buffer, std::size_t size,
                  std::size_t* transferred);
Status WriteFileAt(FileHandle file, std::int64_t offset, const void* buffer, std::size_t size,
                   std::size_t* transferred);

// Reserves disk space for bytes [offset, offset + length) of the file without
// changing its length (fallocate with FALLOC_FL_KEEP_SIZE), so that the writes
// that follow need no allocation page by page. Space reserved past the end of
// the file that no write reaches stays allocated, unseen by readers, until
// ReleaseReservedSpace gives it back. Only a hint: where the system has no
// such call, or the file system refuses it, nothing happens and the result
// says so; the file's bytes are the same either way.
Status ReserveSpace(FileHandle file, std::int64_t offset, std::int64_t length);
// Gives back what ReserveSpace reserved in [offset, offset + length) behind
// the file's end, leaving its length and bytes as they are (POSIX: a
// truncation to the length it has).
void ReleaseReservedSpace(FileHandle file, std::int64_t offset, std::int64_t length);

// A copy buffer inside the system (a pipe on Linux, spliced from and to files):
// bytes gathered in it never pass through the program's memory. Where the
// system has none, OpenCopyPipe fails and callers copy through a buffer.
struct CopyPipe {
  std::intptr_t read_end = -1;
  std::intptr_t write_end = -1;
  std::size_t capacity = 0;  // bytes it takes before a write to it must wait
  bool valid() const { return read_end != -1; }
};
// A pipe that holds at least `gather` bytes read from files in pieces of at
// most `piece` bytes each, with zeros after them.
Status OpenCopyPipe(std::size_t gather, std::size_t piece, CopyPipe* pipe);
void CloseCopyPipe(CopyPipe* pipe);
// ReadFile into the pipe: up to `size` bytes from the file's position, fewer
// only at its end or on failure. kNotDiskFile when the file cannot be read
// this way (nothing moved): the caller reads it through a buffer instead.
// A pipe that a call left unable to take `size` bytes fails with kIo.
Status ReadFileToPipe(FileHandle file, CopyPipe pipe, std::size_t size, std::size_t* transferred);
// `size` zero bytes into the pipe.
Status ZerosToPipe(CopyPipe pipe, std::size_t size);
// WriteFileAt from the pipe: its next `size` bytes to the file at `offset`.
Status WritePipeToFileAt(CopyPipe pipe, FileHandle file, std::int64_t offset, std::size_t size,
                         std::size_t* transferred);

// One copy inside the system (copy_file_range on Linux): up to `size` bytes
// from `source`'s position, which moves on by the bytes copied, written to
// `target` at `offset`; no page of the source stays referenced once it
// returns. Fewer bytes where the call stops early, none at the source's end.
// kNotDiskFile, nothing copied, where the system cannot copy between these
// two files this way (no such call, other file systems, offsets it refuses)
// or would be slower at it than the caller (unless one network file system
// holds both, whose server then copies): the caller copies another way. Any other failure sets
// `*target_failed` when the write to `target` failed, not the read.
Status CopyFileToFileAt(FileHandle source, FileHandle target, std::int64_t offset, std::size_t size,
                        std::size_t* transferred, bool* target_failed);

// What tells one state of a file from another: its identity (volume, file
// number and, where the file system has one, the number's generation, so that
// a deleted file's reused number is told apart), its length, its last
// modification and status-change times in nanoseconds, and a count of the
// changes the system has reported to this process since it began to watch the
// file (0 where the backend watches nothing). Any write or truncation changes
// the change time, how finely follows the file system; where the file is
// watched, it also changes the count.
//
// `proves_changes` says whether every later change of the file is certain to
// give a stamp unequal to this one: the file is watched, or its file system
// gives a change made after a look at the stamps a time of its own, or its
// times lie a whole grain of its stamps (one second with 128-byte ext4
// inodes, two on FAT) and a clock tick before the clock read just before the
// look. Never on a network file system, whose client may answer from its
// attribute cache (`network`): there only what the run itself wrote may be
// kept, on the stamps' equality. Elsewhere only a stamp that proves changes
// may be kept to show later that the file has not changed: equal stamps alone
// prove nothing. Equality compares the state, not these flags.
struct FileStamp {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  std::uint64_t generation = 0;
  std::int64_t size = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  std::uint64_t changes = 0;
  bool proves_changes = false;
  bool network = false;
  bool operator==(const FileStamp& other) const {
    return volume == other.volume && file == other.file && generation == other.generation &&
           size == other.size && modified == other.modified && changed == other.changed &&
           changes == other.changes;
  }
};

// Whether `now` shows the same file as `kept` in the same state, with `kept`
// a stamp that proves changes: then nothing has changed the file since.
inline bool UnchangedSince(const FileStamp& kept, const FileStamp& now) {
  return kept.proves_changes && kept == now;
}

// fstat / GetFileInformationByHandle(Ex). Not seen by the test seam: a failure
// here only makes the caller work from scratch. A file that a run stamps
// again and again without proof (it keeps changing, or its stamps are coarse)
// gets watched from the eighth such stamp on, where the system can watch it:
// a watch costs the process a wait at its end, which only a run that needs
// many proofs of one file makes up for.
Status QueryFileStamp(FileHandle file, FileStamp* stamp);

// The file's identity, length and modification and change times as the
// system gives them now (fstat), without the change count or generation of
// QueryFileStamp and without moving its watch: for telling whether a file
// that others may write changed between two looks of the caller's own. Not
// seen by the test seam.
Status QueryFileTimes(FileHandle file, FileStamp* stamp);

// The run looks at no more entries: the change watches that the backend set
// for its stamps end now, so that the kernel tears them down while the rest
// of the run (flushes, hand-off) goes on rather than after its end, when the
// process would wait for it. A file is watched again only as it would be
// for the first time.
void EndChangeWatches();

// Which file the handle is open on: `volume` and `file` of a stamp, every
// other field zero. POSIX answers from the open's own look where it still
// has it. Not seen by the test seam.
Status QueryFileIdentity(FileHandle file, FileStamp* stamp);

// Code pages of byte text. kAnsi is CP_ACP, kOem is CP_OEMCP.
enum class CodePage { kAnsi, kOem };

// GetACP / GetOEMCP: the number of the code page in use (65001 is UTF-8). On
// POSIX both follow the locale (65001 for a UTF-8 one and the C locale, 932,
// 936, 949 or 950 for a Shift JIS, GBK, EUC-KR or Big5 one, else 1252 and 437)
// unless ZELTAR_ANSI_CP or ZELTAR_OEM_CP names another available one.
std::uint32_t CodePageNumber(CodePage code_page);

// Where the code page in use came from, for diagnostics: the system's locale,
// or the environment variable that overrides it (POSIX only). `variable`
// names that variable when it is set; `refused` then says it was not taken
// (no such code page, one that changes ASCII, or one that cannot be loaded),
// and the locale's stands.
struct CodePageOrigin {
  std::string variable;  // "ZELTAR_OEM_CP" or "ZELTAR_ANSI_CP"; empty when unset
  std::string value;     // its text
  bool refused = false;
};
CodePageOrigin DescribeCodePageOrigin(CodePage code_page);

// MultiByteToWideChar with MB_PRECOMPOSED. Never fails for a valid code page.
std::u16string BytesToWide(std::string_view bytes, CodePage code_page);

// WideCharToMultiByte with WC_NO_BEST_FIT_CHARS and the default character
// "?" (under 65001, which takes neither, with no flags): a character the code
// page lacks becomes "?", never a look-alike (U+0141 is not "L", the
// fullwidth U+FF0F not "/"). A failure gives empty text.
std::string WideToBytes(std::u16string_view wide, CodePage code_page);

// IsDBCSLeadByteEx: whether `byte` begins a two-byte character in the code
// page in use, where that byte and the one after it are one character. Only
// the double-byte code pages (932, 936, 949, 950) have such bytes; a second
// byte may then be an ASCII letter or one of @ [ \ ] ^ _ ` { | } ~.
bool IsLeadByte(char byte, CodePage code_page);

// CharUpperBuffW: Unicode upper-casing code unit by code unit; same length.
std::u16string UpperWide(std::u16string_view wide);

// GetEnvironmentVariableW: the value, empty when unset or empty.
std::u16string GetEnvironmentValue(std::u16string_view name);

// Available physical memory in bytes, clamped to 0..2147483647.
std::int64_t AvailablePhysicalMemory();

// GetLocalTime: the local wall clock.
struct LocalTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  bool operator==(const LocalTime&) const = default;
};
LocalTime CurrentLocalTime();

// The same clock, with the milliseconds of the second in `*millisecond` (0..999).
LocalTime CurrentLocalTime(int* millisecond);

// Whether a lone LF ends a line of a text file, as a CR does: true on POSIX,
// where text files end their lines in LF; false on Windows, where it is an
// ordinary byte.
bool LoneLineFeedEndsLine();

// How text files the program writes itself end their lines: CR LF on
// Windows, LF on POSIX.
std::string_view TextLineEnd();

// The separator put at the end of a directory prefix that has none: "\" on
// Windows, "/" on POSIX, whose programs expect one.
char PrefixSeparator();

// Records what the process was started with; call first thing in main. The
// Win32 backend ignores the arguments and reads GetCommandLineW instead, and
// turns the critical-error and open-file message boxes off (SetErrorMode), so
// that nothing holds a silent run until someone clicks.
void InitProcess(int argc, char** argv);

// The command line after the program name, as UTF-16 text.
std::u16string CommandTail();

// Ignores console interrupt requests (Ctrl+C, Ctrl+Break) for the whole run.
void IgnoreConsoleInterrupts();

// POSIX: ignores SIGXFSZ for the whole run, so that a write past the
// process's file-size limit fails (and its entry is taken back) instead of
// ending the run; started commands get the disposition the run began with.
// Windows has no such signal: nothing to do.
void IgnoreFileSizeLimitSignal();

// Starts `command_line` (CreateProcessW semantics: first token names the program,
// the whole text is its command line; environment, current directory and console
// inherited, no handles inherited, shown normally, the system's default error
// mode on Windows) and waits without a time limit. On success `*exit_code`
// holds the process's exit code. On POSIX no
// descriptor above 2 is inherited, those the run inherited itself included.
// When it started and `program` is given, `*program` is the file it started
// (the path found; on Windows the image's full path), never an argument.
Status RunProcess(std::u16string_view command_line, std::uint32_t* exit_code,
                  std::u16string* program = nullptr);

// Whether `text` may stand unquoted in a command line that the command
// interpreter parses. Windows' cmd.exe gives & | < > ^ % and " a meaning of
// their own and control characters end or break the line: text holding any
// of them is not safe. POSIX starts commands without a shell: always true.
bool SafeForCommandInterpreter(std::u16string_view text);

// "posix" or "win32": lets tests that hold on one system only skip on the other.
std::string_view BackendName();

// Sets (or, with `unset`, removes) an environment variable of this process.
// The program never does this; tests use it to control the environment.
void SetEnvironmentValue(std::u16string_view name, std::u16string_view value, bool unset = false);

// Test seam under the backend: when set, the hook is asked at every system
// call the backend makes on a file (open, read, write, seek, size, close, the
// share-mode lock, flush, the space reserved; QueryFileStamp excepted) and
// says how that call goes.
// An open is asked once, before anything; a read or write loop asks at each
// turn, so a short count or an interruption is met by the loop as the
// system's own would be. Windows has no interrupted calls and the Win32
// backend takes no locks: there kInterrupted changes nothing and kLock is
// never asked. Not used by the program itself.
enum class SysOp { kOpen, kRead, kWrite, kSeek, kSize, kClose, kLock, kFlush, kReserve };
struct Fault {
  enum class Kind {
    kNone,         // the call goes as the system makes it go
    kFail,         // it fails with `status` before it touches the file
    kShort,        // a read or write moves at most `bytes` (at least 1) and succeeds
    kTorn,         // a write moves at most `bytes`, then fails with `status`
    kInterrupted,  // it is interrupted (EINTR) before it moves anything
  };
  Kind kind = Kind::kNone;
  Status status;
  std::size_t bytes = 0;
  Fault() = default;
  // A failure status is kFail, an ok one no fault: hooks that only fail return a Status.
  Fault(Status failure)  // NOLINT(google-explicit-constructor)
      : kind(failure.ok() ? Kind::kNone : Kind::kFail), status(failure) {}
};
using FaultHook = Fault (*)(SysOp op, FileHandle file, void* context);
void SetFaultHook(FaultHook hook, void* context);

// Tests only: opens an existing file as any program may hold it, with the
// access and sharing given as sets of the letters "r", "w" and "d" (read,
// write, delete; "none" for no sharing), CreateFileW's own flags: a holder
// with delete access, as Python's NamedTemporaryFile holds a file, is one
// that OpenFile cannot play. POSIX has no delete access or sharing: "d" is
// dropped there, and the open goes through OpenFile with the nearest access
// and sharing (write access as read and write; sharing without read as none).
Status OpenFileAsAnyProgram(std::u16string_view name, std::string_view access,
                            std::string_view share, FileHandle* file);

// Test seam beside it: when set, the hook hears of every write the backend
// has made to a file (`size` bytes of `data` at `offset`, as far as the
// write went) and every flush that succeeded (op kFlush, no data), in the
// order they happened. The POSIX backend tells it; the Win32 one does not.
using RecordHook = void (*)(SysOp op, FileHandle file, std::int64_t offset, const void* data,
                            std::size_t size, void* context);
void SetRecordHook(RecordHook hook, void* context);

// Tests only: how many times this process has read a directory's entries to
// match a name in another case. The POSIX backend counts them; the Win32 one
// does not.
std::uint64_t DirectoryReads();

// Test seam: how QueryFileStamp tells a change. kAuto, the program's way,
// lets the stamps alone tell it on devices whose time stamps the kernel keeps
// fine enough or whose times are old enough, and watches a file elsewhere
// only once the run has stamped it often without proof; kWatch watches it
// from its first stamp everywhere the system can.
enum class StampGuard { kAuto, kWatch };
void SetStampGuard(StampGuard guard);

// Test seam: a clock and file systems of the test's making, for every proof
// that a kept state still holds (QueryFileStamp, QueryFileTimes and the POSIX
// backend's kept directory listings). While set, the clock reads `now`; every
// file system is taken as one whose stamps have the grain `grain` (and as a
// network one with `network`), never as one that stamps a change after a look
// finely; and every modification and change time that the stamps and the
// listings read is `times`, as if every change fell into one tick of a coarse
// file system until the test moves `times` on, and a directory shows no size. Times are in the scale of
// FileStamp. The seam is read at every use, so a test changes it in place;
// null gives back the system's clock and file systems.
struct StampSeam {
  std::int64_t now = 0;
  std::int64_t times = 0;
  std::int64_t grain = 1;
  bool network = false;
};
void SetStampSeam(const StampSeam* seam);

}  // namespace zeltar::platform

#endif  // ZELTAR_PLATFORM_PLATFORM_H_

// The test seams of both backends: the fault hook that SetFaultHook installs,
// asked at every system call on a file, and the record hook that
// SetRecordHook installs, told of every write and flush once it is done.
#ifndef ZELTAR_PLATFORM_FAULT_SEAM_H_
#define ZELTAR_PLATFORM_FAULT_SEAM_H_

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace zeltar::platform {

// The hook SetFaultHook installed, null when none is: set by SetFaultHook
// alone, read by the calls below at every system call, which cost no call of
// their own while it is null (a run's case).
extern FaultHook g_fault_hook;

// What the installed hook says of the call; only with g_fault_hook set.
Fault AskInstalledFaultHook(SysOp op, FileHandle file);
Status AskInstalledFaultHookStatus(SysOp op, FileHandle file);

// What the hook says of the system call `op` on `file`; no fault when no hook
// is set. The backend makes the call go that way (platform.h, Fault).
inline Fault AskSysCallFault(SysOp op, FileHandle file) {
  return g_fault_hook == nullptr ? Fault{} : AskInstalledFaultHook(op, file);
}

// The failure alone, for a backend that injects nothing else: a kFail or
// kTorn fault fails the call before it touches anything; the others are ok.
inline Status AskFaultHook(SysOp op, FileHandle file) {
  return g_fault_hook == nullptr ? Status{} : AskInstalledFaultHookStatus(op, file);
}

// Tells the record hook, if one is set, what a system call did to `file`:
// `size` bytes of `data` written at `offset` (kWrite), or a flush (kFlush).
// Whether a record hook is set: a write whose bytes the backend does not hold
// itself (a splice) reads them back for the hook only then.
bool RecordHookSet();

void NoteSysCall(SysOp op, FileHandle file, std::int64_t offset, const void* data,
                 std::size_t size);

// Counts one read of a directory's entries (DirectoryReads).
void NoteDirectoryRead();

}  // namespace zeltar::platform

#endif  // ZELTAR_PLATFORM_FAULT_SEAM_H_

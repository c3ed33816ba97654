// The test seam of both backends: the hook that SetFaultHook installs, asked
// before every file-system call (platform.h says which).
#ifndef ZELTAR_PLATFORM_FAULT_SEAM_H_
#define ZELTAR_PLATFORM_FAULT_SEAM_H_

#include "platform/platform.h"

namespace zeltar::platform {

// What the hook says of `op` on `file`: a non-ok status makes the call fail
// with it before it touches anything. Ok when no hook is set.
Status AskFaultHook(SysOp op, FileHandle file);

}  // namespace zeltar::platform

#endif  // ZELTAR_PLATFORM_FAULT_SEAM_H_

// The test seam of both backends: one hook, asked before every file-system call.
#include "platform/fault_seam.h"

namespace zeltar::platform {
namespace {

FaultHook g_hook = nullptr;
void* g_hook_context = nullptr;

}  // namespace

Status AskFaultHook(SysOp op, FileHandle file) {
  return g_hook == nullptr ? Status{} : g_hook(op, file, g_hook_context);
}

void SetFaultHook(FaultHook hook, void* context) {
  g_hook = hook;
  g_hook_context = context;
}

}  // namespace zeltar::platform

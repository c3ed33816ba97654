// The test seams of both backends: one fault hook, asked at every system call
// on a file, and one record hook, told of every write and flush.
#include "platform/fault_seam.h"

#include <atomic>

namespace zeltar::platform {

FaultHook g_fault_hook = nullptr;

namespace {

void* g_hook_context = nullptr;
RecordHook g_record = nullptr;
void* g_record_context = nullptr;
std::atomic<std::uint64_t> g_directory_reads{0};

}  // namespace

Fault AskInstalledFaultHook(SysOp op, FileHandle file) {
  return g_fault_hook(op, file, g_hook_context);
}

Status AskInstalledFaultHookStatus(SysOp op, FileHandle file) {
  const Fault fault = AskInstalledFaultHook(op, file);
  if (fault.kind == Fault::Kind::kFail || fault.kind == Fault::Kind::kTorn) {
    return fault.status.ok() ? Status{Error::kIo, 0} : fault.status;
  }
  return {};
}

void NoteSysCall(SysOp op, FileHandle file, std::int64_t offset, const void* data,
                 std::size_t size) {
  if (g_record != nullptr) g_record(op, file, offset, data, size, g_record_context);
}

bool RecordHookSet() { return g_record != nullptr; }

void NoteDirectoryRead() { g_directory_reads.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t DirectoryReads() { return g_directory_reads.load(std::memory_order_relaxed); }

void SetFaultHook(FaultHook hook, void* context) {
  g_hook_context = context;
  g_fault_hook = hook;
}

void SetRecordHook(RecordHook hook, void* context) {
  g_record = hook;
  g_record_context = context;
}

}  // namespace zeltar::platform

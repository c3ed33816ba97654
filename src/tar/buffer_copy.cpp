// The buffer copy: each fill read from the source into the run's buffer and
// written to the archive in one write.
#include "tar/buffer_copy.h"

#include <cstring>
#include <memory>
#include <new>

#include "tar/entry_writes.h"
#include "tar/fill_plan.h"

namespace zeltar {
namespace {

constexpr std::size_t kBufferAlignment = 4096;

struct AlignedDelete {
  void operator()(char* bytes) const {
    ::operator delete[](bytes, std::align_val_t{kBufferAlignment});
  }
};

// One buffer for the whole run, taken for the first large source: a fresh one
// for every entry would have the kernel clear its pages every time.
char* RunCopyBuffer() {
  static std::unique_ptr<char[], AlignedDelete> buffer;
  if (!buffer) {
    buffer.reset(new (std::align_val_t{kBufferAlignment}, std::nothrow)
                     char[RunCopySizes().gather]);
  }
  return buffer.get();
}

}  // namespace

bool CopyThroughBuffer(platform::FileHandle source, platform::FileHandle archive,
                       std::int64_t offset, std::int64_t size, EntryOutcome* outcome) {
  char* const buffer = RunCopyBuffer();
  if (buffer == nullptr) {
    NoteFailure(outcome, EntryFailure::kNoCopyBuffer);
    return false;
  }
  const FillPlan plan{offset, size, RunCopySizes().gather};
  const std::size_t tail = TailSize(size);
  bool ended = false;
  for (Fill fill = PlanFill(plan, 0); fill.count > 0;
       fill = PlanFill(plan, fill.done + static_cast<std::int64_t>(fill.count))) {
    char* const data = buffer + fill.start;
    std::size_t got = 0;
    const platform::Status status = ReadFill(
        fill.count, RunCopySizes().chunk,
        [&](std::size_t at, std::size_t piece, std::size_t* read) {
          return platform::ReadFile(source, data + at, piece, read);
        },
        &got, &ended);
    if (!Succeeded(status, EntryFailure::kSourceRead, outcome)) return false;
    std::memset(data + got, 0, fill.count - got + (fill.with_tail ? tail : 0));
    if (!WriteAllAt(archive, FillOffset(plan, fill), data, FillBytes(plan, fill), outcome)) {
      return false;
    }
    if (fill.with_tail) return true;
  }
  return WriteZerosAt(archive, offset + size, tail, outcome);
}

}  // namespace zeltar

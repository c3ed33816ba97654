// The pipe copy: each fill spliced from the source into the run's pipe, the
// zeros behind it added, and the whole spliced to the archive in one write.
#include "tar/pipe_copy.h"

#include "tar/buffer_copy.h"
#include "tar/entry_writes.h"
#include "tar/fill_plan.h"

namespace zeltar {
namespace {

// The copy pipe of the run; invalid when the system could not give one.
struct RunPipe {
  platform::CopyPipe pipe;
  bool tried = false;
};

RunPipe& TheRunPipe() {
  static RunPipe run_pipe;
  return run_pipe;
}

const platform::CopyPipe& OpenRunPipe() {
  RunPipe& run_pipe = TheRunPipe();
  if (!run_pipe.tried) {
    run_pipe.tried = true;
    // A pipe the system cannot give stays invalid: the buffer copies instead.
    static_cast<void>(platform::OpenCopyPipe(
        RunCopySizes().gather, static_cast<std::size_t>(RunCopySizes().chunk), &run_pipe.pipe));
  }
  return run_pipe.pipe;
}

// A copy that failed half-way leaves bytes in the pipe.
void DropRunPipe() {
  RunPipe& run_pipe = TheRunPipe();
  platform::CloseCopyPipe(&run_pipe.pipe);
  run_pipe.tried = false;
}

}  // namespace

PipeCopy CopyThroughPipe(platform::FileHandle source, platform::FileHandle archive,
                         std::int64_t offset, std::int64_t size, EntryOutcome* outcome) {
  const platform::CopyPipe pipe = OpenRunPipe();
  if (!pipe.valid()) return PipeCopy::kUnavailable;
  auto fail = [&](platform::Status status, EntryFailure failure) {
    NoteFailure(outcome, failure, status.ok() ? platform::Status{platform::Error::kIo, 0} : status);
    DropRunPipe();
    return PipeCopy::kFailed;
  };
  const FillPlan plan{offset, size, pipe.capacity};
  const std::size_t tail = TailSize(size);
  bool ended = false;
  // The look after one fill's write is the look before the next one's reads.
  // Times that would not show a change made during the copy (too recent for
  // the grain of the file system's stamps, or a network file system's) leave
  // the copy to the buffer.
  platform::FileStamp before;
  if (!platform::QueryFileTimes(source, &before).ok() || !before.proves_changes) {
    return PipeCopy::kUnavailable;
  }
  for (Fill fill = PlanFill(plan, 0); fill.count > 0;
       fill = PlanFill(plan, fill.done + static_cast<std::int64_t>(fill.count))) {
    const bool reads = !ended;
    std::size_t got = 0;
    const platform::Status read_status = ReadFill(
        fill.count, RunCopySizes().chunk,
        [&](std::size_t, std::size_t piece, std::size_t* read) {
          return platform::ReadFileToPipe(source, pipe, piece, read);
        },
        &got, &ended);
    if (!read_status.ok()) {
      const bool first_read = fill.done == 0 && got == 0;
      if (first_read && read_status.error == platform::Error::kNotDiskFile) {
        return PipeCopy::kUnavailable;
      }
      return fail(read_status, EntryFailure::kSourceRead);
    }
    const std::size_t bytes = FillBytes(plan, fill);
    if (const std::size_t zeros = bytes - got; zeros > 0) {
      if (platform::Status status = platform::ZerosToPipe(pipe, zeros); !status.ok()) {
        return fail(status, EntryFailure::kWrite);
      }
    }
    std::size_t written = 0;
    const platform::Status status =
        platform::WritePipeToFileAt(pipe, archive, FillOffset(plan, fill), bytes, &written);
    if (!status.ok() || written != bytes) return fail(status, EntryFailure::kWrite);
    platform::FileStamp after;
    if (reads && (!platform::QueryFileTimes(source, &after).ok() || !(after == before))) {
      // Changed meanwhile: this fill again, and the rest, read as the source is now.
      if (!Succeeded(platform::SeekFile(source, fill.done), EntryFailure::kSourceRead, outcome)) {
        return PipeCopy::kFailed;
      }
      return CopyThroughBuffer(source, archive, FillOffset(plan, fill), size - fill.done, outcome)
                 ? PipeCopy::kDone
                 : PipeCopy::kFailed;
    }
    if (reads) before = after;
    if (fill.with_tail) return PipeCopy::kDone;
  }
  return WriteZerosAt(archive, offset + size, tail, outcome) ? PipeCopy::kDone
                                                             : PipeCopy::kFailed;
}

}  // namespace zeltar

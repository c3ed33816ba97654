// Explains, for the trace, why the scan for an archive's end gave up.
#include <algorithm>
#include <string>

#include "tar/append.h"
#include "tar/archive_end.h"
#include "tar/scan_failure.h"
#include "text/trace.h"

namespace zeltar {
namespace {

// Pax records larger than this are not read again for an explanation.
constexpr std::int64_t kMaxPaxRecords = std::int64_t{1} << 20;

}  // namespace

// Each pass judges the block at state.offset and either returns a reason or moves the state past
// it, so the message names the first block that stops the walk.
std::string DescribeScanFailure(platform::FileHandle archive) {
  ScanState state;
  for (;;) {
    const std::string at = " at offset " + std::to_string(state.offset);
    TarHeader block{};
    std::size_t got = 0;
    platform::Status status =
        platform::ReadFileAt(archive, state.offset, block.data(), block.size(), &got);
    if (!status.ok()) return "read failure" + at + ": " + DescribeTraceStatus(status);
    if (got < block.size()) {
      // With got at 0, all_of over nothing is true, so an empty file gets the general answer
      // below, not the one about non-zero bytes.
      bool all_zero =
          std::all_of(block.begin(), block.begin() + got, [](char c) { return c == 0; });
      if (state.offset == 0 && !all_zero) {
        return "not a tar archive (" + std::to_string(got) + " bytes, not zero, less than a block)";
      }
      return "the scan gave up" + at + " (not found again)";
    }
    // Tested before the checksum, so that a zero block is not reported as a bad checksum.
    if (block[0] == '\0') return "the scan gave up" + at + " (not found again)";
    if (!HasValidChecksum(block)) return "not a tar archive (bad checksum" + at + ")";
    std::optional<std::int64_t> size = HeaderSizeField(block);
    if (!size) return "not a tar archive (size field out of range" + at + ")";
    if (block[156] != 'x') {
      std::optional<ScanState> next = PassHeader(block, state);
      if (!next) return "not a tar archive (header not passable" + at + ")";
      state = *next;
      continue;
    }
    // The size comes from the file, so the cap bounds the buffer below; exactly 1 MiB is still
    // read.
    if (*size > kMaxPaxRecords) return "the scan gave up" + at + " (large pax header)";
    std::string records(static_cast<std::size_t>(*size), '\0');
    status = platform::ReadFileAt(archive, state.offset + kBlockSize, records.data(),
                                  records.size(), &got);
    if (!status.ok()) {
      return "read failure at offset " + std::to_string(state.offset + kBlockSize) + ": " +
             DescribeTraceStatus(status);
    }
    // The file may end inside the records; cutting to got keeps the filler zeros out of the parse.
    records.resize(got);
    if (std::optional<std::int64_t> pax_size = PaxSizeRecord(records)) state.pax_size = pax_size;
    // Records fill whole blocks: 30 bytes of them behind a header at offset 0 put the next header
    // at 1024.
    state.offset += kBlockSize + RoundUpToBlock(*size);
  }
}

}  // namespace zeltar

// Explains, for the trace, why the scan for an archive's end gave up.
#include "trace/scan_failure.h"

#include "trace/trace.h"

namespace zeltar {

std::string DescribeScanFailure(const ScanResult& result) {
  const std::string at = " at offset " + std::to_string(result.at);
  switch (result.stop) {
    case ScanStop::kEnd:
      return "the archive ends at offset " + std::to_string(result.end.offset);
    case ScanStop::kReadFailure:
      return "read failure" + at + ": " + DescribeTraceStatus(result.status);
    case ScanStop::kLengthUnknown:
      return "length of the archive unknown: " + DescribeTraceStatus(result.status);
    case ScanStop::kShortFile:
      return "not a tar archive (" + std::to_string(result.length) +
             " bytes, not zero, less than a block)";
    case ScanStop::kBadChecksum:
      return "not a tar archive (bad checksum" + at + ")";
    case ScanStop::kBadSize:
      return "not a tar archive (size field not a number or out of range" + at + ")";
    case ScanStop::kTruncated:
      return "truncated archive (the entry" + at + " runs past the end of the file at " +
             std::to_string(result.length) + ")";
  }
  return "the scan gave up" + at;
}

}  // namespace zeltar

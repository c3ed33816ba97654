// Why the scan for an archive's end gave up, in words, for the trace.
#ifndef ZELTAR_TRACE_SCAN_FAILURE_H_
#define ZELTAR_TRACE_SCAN_FAILURE_H_

#include <string>

#include "tar/archive_end.h"

namespace zeltar {

// What the scan met and where, as the trace gives it: "not a tar archive (bad
// checksum at offset X)", "truncated archive (...)", a read failure with its
// error text, and the like. Formats `result` only; reads nothing.
std::string DescribeScanFailure(const ScanResult& result);

}  // namespace zeltar

#endif  // ZELTAR_TRACE_SCAN_FAILURE_H_

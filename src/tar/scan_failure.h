// Why the scan for an archive's end gave up, in words, for the trace.
#ifndef ZELTAR_TAR_SCAN_FAILURE_H_
#define ZELTAR_TAR_SCAN_FAILURE_H_

#include <string>

#include "platform/platform.h"

namespace zeltar {

// Scans again from offset 0 to say why no end was found: "not a tar archive
// (bad checksum at offset X)", a read failure with its error text, and the
// like. Reads only; called only while the trace is on.
std::string DescribeScanFailure(platform::FileHandle archive);

}  // namespace zeltar

#endif  // ZELTAR_TAR_SCAN_FAILURE_H_

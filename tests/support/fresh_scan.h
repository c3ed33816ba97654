// The program's scan of an archive file from offset 0 through a handle of its
// own, for the tests and fuzz targets that check where the next header goes
// (no GoogleTest: the fuzz programs link it too).
#ifndef ZELTAR_TESTS_SUPPORT_FRESH_SCAN_H_
#define ZELTAR_TESTS_SUPPORT_FRESH_SCAN_H_

#include <cstdint>
#include <optional>
#include <string>

#include "tar/archive_end.h"

namespace zeltar::testing {

// ScanArchive of the file at `path`, opened for reading with readers and
// writers let in and closed again; empty when it cannot be opened.
std::optional<ScanResult> ScanFile(const std::string& path);

// Where that scan puts the next header; empty when the file cannot be opened
// or the scan gives up.
std::optional<std::int64_t> ScannedEnd(const std::string& path);

}  // namespace zeltar::testing

#endif  // ZELTAR_TESTS_SUPPORT_FRESH_SCAN_H_

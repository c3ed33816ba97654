// A scan from offset 0 on a handle of its own.
#include "support/fresh_scan.h"

#include "platform/platform.h"
#include "text/conversion.h"

namespace zeltar::testing {

// Each call opens, scans and closes its own handle, so no state carries over between calls. A scan
// that gives up still returns a result; ScannedEnd tells it from success through found().
std::optional<ScanResult> ScanFile(const std::string& path) {
  platform::FileHandle file;
  if (!platform::OpenFile(BytesToWide(path), platform::Access::kRead, platform::Share::kReadWrite,
                          platform::Disposition::kOpenExisting, &file)
           .ok()) {
    return std::nullopt;
  }
  const ScanResult result = ScanArchive(file);
  platform::CloseFile(file);
  return result;
}

std::optional<std::int64_t> ScannedEnd(const std::string& path) {
  const std::optional<ScanResult> result = ScanFile(path);
  // Both failures, no open and no end found, become one empty value.
  if (!result || !result->found()) return std::nullopt;
  return result->end.offset;
}

}  // namespace zeltar::testing

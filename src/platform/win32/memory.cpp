// Win32 backend: the available physical memory.
#include <cstdint>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace zeltar::platform {

std::int64_t AvailablePhysicalMemory() {
  constexpr std::int64_t kLimit = 2147483647;
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof(status);
  // The query does not fail on a real system; should it, the usual figure (the limit) stands.
  if (!::GlobalMemoryStatusEx(&status)) return kLimit;
  return status.ullAvailPhys >= static_cast<DWORDLONG>(kLimit)
             ? kLimit
             : static_cast<std::int64_t>(status.ullAvailPhys);
}

}  // namespace zeltar::platform

// POSIX backend, Linux only (/proc/meminfo): the available physical memory.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace zeltar::platform {

std::int64_t AvailablePhysicalMemory() {
  constexpr std::int64_t kMax = 2147483647;
  const int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  std::string text;
  if (fd >= 0) {
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, count);
    ::close(fd);
  }
  std::int64_t bytes = -1;
  const std::size_t key = text.find("MemAvailable:");
  if (key != std::string::npos) {
    const long long kib = std::strtoll(text.c_str() + key + 13, nullptr, 10);
    bytes = kib > kMax / 1024 ? kMax + 1 : static_cast<std::int64_t>(kib) * 1024;
  } else {
    // Kernels before 3.14 have no MemAvailable: free pages are the nearest figure.
    const long pages = ::sysconf(_SC_AVPHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) {
      bytes = pages > kMax / page_size ? kMax + 1 : static_cast<std::int64_t>(pages) * page_size;
    }
  }
  if (bytes < 0) return 0;
  return bytes > kMax ? kMax : bytes;
}

}  // namespace zeltar::platform

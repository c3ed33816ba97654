// Win32 backend: the local wall clock.
#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace zeltar::platform {

// Takes the date, time and milliseconds from a single reading of the system's local clock, so they
// belong together; the plain form drops the milliseconds.
LocalTime CurrentLocalTime() {
  int millisecond = 0;
  return CurrentLocalTime(&millisecond);
}

LocalTime CurrentLocalTime(int* millisecond) {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  *millisecond = now.wMilliseconds;
  return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

}  // namespace zeltar::platform

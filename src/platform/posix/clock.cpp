// POSIX backend: the local wall clock, following TZ as it changes.
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace zeltar::platform {

LocalTime CurrentLocalTime() {
  int millisecond = 0;
  return CurrentLocalTime(&millisecond);
}

LocalTime CurrentLocalTime(int* millisecond) {
  // localtime_r alone need not notice a TZ changed since the last call, so
  // tzset() runs whenever TZ differs from the last call's; not at every call,
  // since without TZ it stats /etc/localtime each time. (A system time zone
  // changed during a run is seen by the next run.) TZ is looked at again only
  // when the environment has changed, and within one second of the clock and
  // one TZ the answer is the same, so it is worked out once.
  static std::string last_tz;
  static bool zone_set = false;
  static std::uint64_t zone_generation = 0;
  static time_t last_second = -1;
  static LocalTime last_answer;
  if (const std::uint64_t generation = posix::EnvironmentGeneration();
      generation != zone_generation) {
    const char* tz = std::getenv("TZ");
    const std::string_view current = tz == nullptr ? std::string_view("\0", 1) : tz;
    if (!zone_set || current != last_tz) {
      ::tzset();
      last_tz = current;
      zone_set = true;
      last_second = -1;
    }
    zone_generation = generation;
  }
  // One clock for the seconds and their milliseconds: time() may lag behind
  // it by a tick where it reads the coarse clock.
  struct timespec precise = {};
  ::clock_gettime(CLOCK_REALTIME, &precise);
  const time_t now = precise.tv_sec;
  *millisecond = static_cast<int>(precise.tv_nsec / 1000000);
  if (now != last_second) {
    struct tm local = {};
    ::localtime_r(&now, &local);
    last_answer = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                   local.tm_hour,        local.tm_min,     local.tm_sec > 59 ? 59 : local.tm_sec};
    last_second = now;
  }
  return last_answer;
}

}  // namespace zeltar::platform

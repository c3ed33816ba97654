// The entry time stamp: the local clock read as YYYYMMDDhhmmss and counted as UTC.
#include "tar/timestamp.h"

#include <cstdio>
#include <optional>

#include "platform/platform.h"

namespace zeltar {
namespace {

// The decimal number formed by the leading digits of stamp[start, start+count).
std::int64_t DigitsAt(std::string_view stamp, std::size_t start, std::size_t count) {
  std::int64_t value = 0;
  for (std::size_t i = start; i < start + count && i < stamp.size(); ++i) {
    char c = stamp[i];
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::string FormatLocalStamp(const platform::LocalTime& time) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", time.year % 10000, time.month,
                time.day, time.hour, time.minute, time.second);
  return std::string(text, 14);
}

std::int64_t LocalStampToUnix(std::string_view stamp) {
  std::int64_t year = DigitsAt(stamp, 0, 4);
  std::int64_t month = DigitsAt(stamp, 4, 2);
  std::int64_t day = DigitsAt(stamp, 6, 2);
  std::int64_t hour = DigitsAt(stamp, 8, 2);
  std::int64_t minute = DigitsAt(stamp, 10, 2);
  std::int64_t second = DigitsAt(stamp, 12, 2);

  // Count the year from March, so that a leap day is the year's last day.
  if (month <= 2) {
    year -= 1;
    month += 12;
  }
  month -= 3;
  std::int64_t century = year / 100;
  std::int64_t year_of_century = year % 100;
  std::int64_t julian_day =
      (153 * month + 2) / 5 + day + (146097 * century) / 4 + (1461 * year_of_century) / 4 + 1721119;
  std::int64_t days = julian_day - 2440588;  // 2440588 is 1970-01-01
  return 86400 * days + 3600 * hour + 60 * minute + second;
}

std::int64_t CurrentEntryTime() {
  static std::optional<platform::LocalTime> last;
  static std::int64_t seconds = 0;
  const platform::LocalTime now = platform::CurrentLocalTime();
  if (!last || *last != now) {
    seconds = LocalStampToUnix(FormatLocalStamp(now));
    last = now;
  }
  return seconds;
}

}  // namespace zeltar

// The modification time written for an entry: the local clock counted as UTC.
#ifndef ZELTAR_TAR_TIMESTAMP_H_
#define ZELTAR_TAR_TIMESTAMP_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace zeltar {

// Fourteen digits YYYYMMDDhhmmss of a reading of the local clock (the year
// taken modulo 10000).
std::string FormatLocalStamp(const platform::LocalTime& time);

// Seconds since 1970-01-01 00:00:00 of the same clock, in 64 bits.
std::int64_t LocalStampToUnix(std::string_view stamp);

// LocalStampToUnix(FormatLocalStamp(CurrentLocalTime())), the stamp formatted and counted once
// per second of the local clock: the entry time of every header.
std::int64_t CurrentEntryTime();

}  // namespace zeltar

#endif  // ZELTAR_TAR_TIMESTAMP_H_

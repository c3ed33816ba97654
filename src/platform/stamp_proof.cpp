// The rule of stamp proofs, the same for both backends.
//
// A change gets the time of a clock that lags the one the proof reads by up
// to a tick, cut down to the grain of the file system's stamps. A change made
// after the look therefore gets times later than the state's once these lie
// a grain and a tick before the clock read before the look; a state changed
// more recently may keep its times through another change (two changes in
// one second with one-second stamps) and proves nothing yet.
#include "platform/stamp_proof.h"

#include <algorithm>

namespace zeltar::platform {

std::int64_t ApparentGrain(std::int64_t time) {
  static constexpr std::int64_t kGrains[] = {2000000000, 1000000000, 10000000, 1000000, 1000, 100};
  for (std::int64_t grain : kGrains) {
    if (time % grain == 0) return grain;
  }
  return 1;
}

bool TimesProveChanges(std::int64_t modified, std::int64_t changed, std::int64_t now,
                       const StampFacts& facts) {
  if (facts.network) return false;
  if (facts.multigrain) return true;
  for (std::int64_t time : {modified, changed}) {
    const std::int64_t grain = std::max({facts.grain, ApparentGrain(time), std::int64_t{1}});
    if (time > now - grain - facts.tick) return false;
  }
  return true;
}

}  // namespace zeltar::platform

// The rule by which a file's or directory's times prove that nothing changed
// it since they were seen; both backends apply it to what their systems give.
#ifndef ZELTAR_PLATFORM_STAMP_PROOF_H_
#define ZELTAR_PLATFORM_STAMP_PROOF_H_

#include <cstdint>

namespace zeltar::platform {

// What a file system's stamps are: `grain` the step of its times in ns (at
// least 1); `tick` the longest a change's time may lag the clock the proof
// reads (the system's coarse clock ticks); `multigrain` a change after a
// look at the stamps always gets times of its own; `network` a look may be
// answered from a cache.
struct StampFacts {
  bool network = false;
  bool multigrain = false;
  std::int64_t grain = 1;
  std::int64_t tick = 0;
};

// The largest grain of file-system stamps that `time` may come from, by how
// round a number of nanoseconds it is: 2 s (FAT), 1 s, 10 ms (exFAT), 1 ms,
// 1 us, 100 ns (NTFS), else 1 ns.
std::int64_t ApparentGrain(std::int64_t time);

// Whether a state with these times, looked at just after the clock read
// `now`, is certain to get other times from any later change: never on a
// network file system, always where stamps are multigrain, and elsewhere when
// both times lie at least a grain (the larger of the file system's and each
// time's own) and a tick before `now`.
bool TimesProveChanges(std::int64_t modified, std::int64_t changed, std::int64_t now,
                       const StampFacts& facts);

}  // namespace zeltar::platform

#endif  // ZELTAR_PLATFORM_STAMP_PROOF_H_

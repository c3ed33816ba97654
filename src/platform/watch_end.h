// The end of a run's change watches (EndChangeWatches, platform.h), the same
// for both backends: a backend that sets watches names the function that
// ends them once it sets the first.
#ifndef ZELTAR_PLATFORM_WATCH_END_H_
#define ZELTAR_PLATFORM_WATCH_END_H_

namespace zeltar::platform {

// `end` is called by every later EndChangeWatches (the last one named wins).
void OnEndOfChangeWatches(void (*end)());

}  // namespace zeltar::platform

#endif  // ZELTAR_PLATFORM_WATCH_END_H_

// The end of a run's change watches: the backend's function, when it named one.
#include "platform/watch_end.h"

#include "platform/platform.h"

namespace zeltar::platform {
namespace {

void (*g_end)() = nullptr;

}  // namespace

void OnEndOfChangeWatches(void (*end)()) { g_end = end; }

void EndChangeWatches() {
  if (g_end != nullptr) g_end();
}

}  // namespace zeltar::platform

// The order of the run (placeholder until the driver lands).
#include "driver/driver.h"

namespace zeltar {

int RunDriver() { return 0; }

}  // namespace zeltar

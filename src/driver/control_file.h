// Reading the run's settings from TempDir + "ZELTAR.INI".
#ifndef ZELTAR_DRIVER_CONTROL_FILE_H_
#define ZELTAR_DRIVER_CONTROL_FILE_H_

#include <string>
#include <vector>

#include "driver/driver.h"

namespace zeltar {

inline constexpr std::size_t kMaxPendingNames = 5000;

// Fills the four values from section "Tar" and collects the numbered keys of
// section "Files" (up to 5000) into `pending_names`.
void ReadControlFile(RunSettings* settings, std::vector<std::string>* pending_names);

}  // namespace zeltar

#endif  // ZELTAR_DRIVER_CONTROL_FILE_H_

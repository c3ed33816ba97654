// Reading the run's settings from TempDir + "ZELTAR.INI".
#ifndef ZELTAR_DRIVER_CONTROL_FILE_H_
#define ZELTAR_DRIVER_CONTROL_FILE_H_

#include <string>
#include <string_view>
#include <vector>

#include "driver/run_settings.h"

namespace zeltar {

// Session().temp_dir directly followed by "ZELTAR.INI" (no separator added).
std::string ControlFileName();

// Fills the four values from section "Tar" of the control file (archive, list
// file and chain exactly as read, send mode upper-cased) and collects the
// numbered keys "1", "2", ... of section "Files" into `pending_names`, up to
// the first empty value or until the list holds 5000 names. A missing file
// leaves every value empty. Reads only; never writes the file. The origin
// names the control file.
void ReadControlFile(RunSettings* settings, PendingNames* pending_names);

// The same, from a control file named explicitly.
void ReadControlFileAt(std::string_view control_file, RunSettings* settings,
                       PendingNames* pending_names);

}  // namespace zeltar

#endif  // ZELTAR_DRIVER_CONTROL_FILE_H_

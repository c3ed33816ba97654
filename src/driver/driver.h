// The program's main routine: one straight pass from start-up to exit code 0.
#ifndef ZELTAR_DRIVER_DRIVER_H_
#define ZELTAR_DRIVER_DRIVER_H_

#include <string_view>

#include "tar/append.h"

namespace zeltar {

// Appends one entry to `archive_name` per line of the list file, empty lines
// included, in file order. The list file must exist; it is held unshared while
// it is read and closed after its last line. Nothing happens for an empty name
// or a list file that cannot be opened. Gives whether any entry wrote to the
// archive (also one that failed on the way and was taken back). Each append
// is ordered as `sync` says and waits for the archive as `share_wait` says.
bool AppendListedEntries(std::string_view archive_name, std::string_view list_file_name,
                         SyncMode sync = SyncMode::kEntry,
                         const ShareRetryPolicy& share_wait = {});

// Runs the whole program and gives the exit code (always 0): ignores console
// interrupts, loads the session, splits the command line, takes the settings
// from the arguments or the control file, appends the listed entries, flushes
// the archive (unless ZELTAR_SYNC says none) and runs the hand-off. Prints nothing.
int RunDriver();

}  // namespace zeltar

#endif  // ZELTAR_DRIVER_DRIVER_H_

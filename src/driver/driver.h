// The program's main routine: one straight pass from start-up to exit code 0.
#ifndef ZELTAR_DRIVER_DRIVER_H_
#define ZELTAR_DRIVER_DRIVER_H_

#include <string_view>

namespace zeltar {

// Appends one entry to `archive_name` per line of the list file, empty lines
// included, in file order. The list file must exist; it is held unshared while
// it is read and closed after its last line. Nothing happens for an empty name
// or a list file that cannot be opened.
void AppendListedEntries(std::string_view archive_name, std::string_view list_file_name);

// Runs the whole program and gives the exit code (always 0): ignores console
// interrupts, loads the session, splits the command line, takes the settings
// from the arguments or the control file, appends the listed entries and runs
// the hand-off. Prints nothing.
int RunDriver();

}  // namespace zeltar

#endif  // ZELTAR_DRIVER_DRIVER_H_

// Choosing where a run's settings come from, and reading them from the arguments.
#ifndef ZELTAR_DRIVER_RUN_MODE_H_
#define ZELTAR_DRIVER_RUN_MODE_H_

#include <string>
#include <vector>

#include "driver/command_line.h"
#include "driver/run_settings.h"

namespace zeltar {

// True for no arguments, or for the single argument "/NOBACK" (slots are
// already upper-cased).
bool IsControlFileMode(const ArgumentSlots& arguments);

// Visits all nine slots. A slot starting with "/" or "-" is an option: letter
// I sets the list file name to the text after it, leading blanks removed (the
// last one wins, even when empty); other letters are ignored. The first other
// slot sets the archive name (an empty one leaves it empty, so the next one
// gets the chance); later ones go to `pending_names`. Chain and send stay empty.
// The origin names the slots that gave the archive and the list file.
RunSettings SettingsFromArguments(const ArgumentSlots& arguments,
                                  PendingNames* pending_names);

}  // namespace zeltar

#endif  // ZELTAR_DRIVER_RUN_MODE_H_

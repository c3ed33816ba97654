// The trace's lines for the driver's own steps: the split command line, the
// mode it chose, the options that had no effect, and every setting with where
// it came from. Each does nothing, and builds no text, while the trace is off.
#ifndef ZELTAR_DRIVER_RUN_EVENTS_H_
#define ZELTAR_DRIVER_RUN_EVENTS_H_

#include <cstddef>

#include "driver/command_line.h"
#include "driver/run_settings.h"

namespace zeltar {

// "arguments" and "mode": the split command line and the mode it chose.
void TraceArguments(const ArgumentSlots& arguments);
void TraceMode(const ArgumentSlots& arguments, bool control_file_mode);

// "control" (control-file mode: TraceControlFile) and "value": every setting
// with its origin,
// and how many names were kept besides them.
void TraceSettings(const RunSettings& settings, std::size_t pending_names);

// "option": each option of the command line that had no effect, in slot order.
void TraceIgnoredOptions(const ArgumentSlots& arguments, const SettingsOrigin& origin);

}  // namespace zeltar

#endif  // ZELTAR_DRIVER_RUN_EVENTS_H_

// Test seam of both backends: how the run set itself up against the system's
// interruptions, as far as a test cannot provoke them (Wine sends no console
// events, shows no critical-error box and hands no error mode on).
#ifndef ZELTAR_PLATFORM_PROCESS_SEAM_H_
#define ZELTAR_PLATFORM_PROCESS_SEAM_H_

#include <cstdint>

namespace zeltar::platform {

// GetErrorMode(): the SEM_ flags of this process (0x0001 no critical-error
// box, 0x8000 no open-file error box). POSIX has no such mode: 0.
std::uint32_t ProcessErrorMode();

// Console events as Windows numbers them.
enum class ConsoleEvent { kCtrlC = 0, kCtrlBreak = 1, kClose = 2 };

// Whether the run now ignores `event`: on Windows whether the handler that
// IgnoreConsoleInterrupts installed is in place and takes the event as
// handled; on POSIX whether the signal of the key (SIGINT for Ctrl+C, SIGQUIT
// for Ctrl+\ standing in for Ctrl+Break; none for a closed console) is ignored.
bool ConsoleEventIgnored(ConsoleEvent event);

// The creation flags of the last process RunProcess started (0 on POSIX).
std::uint32_t LastProcessCreationFlags();

}  // namespace zeltar::platform

#endif  // ZELTAR_PLATFORM_PROCESS_SEAM_H_

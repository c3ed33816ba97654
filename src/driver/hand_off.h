// Starting the send program and the chain command after archiving.
#ifndef ZELTAR_DRIVER_HAND_OFF_H_
#define ZELTAR_DRIVER_HAND_OFF_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace zeltar {

inline constexpr std::size_t kMaxCommandUnits = 256;

// COMSPEC + " /C QLAUNCH /M " + root_dir + "ZELHTTP " or "ZELFTP " + temp_dir,
// nothing quoted; empty when `send_mode` is neither "HTTP" nor "FTP".
std::u16string BuildSendCommand(std::string_view send_mode);

// Starts the command (cut to its first 256 code units) and waits for its end.
// Gives its exit code, or 0 when it could not be started.
std::uint32_t RunCommand(std::u16string_view command);

// The send command for "HTTP" or "FTP", then the chain command when set.
void RunHandOff(std::string_view send_mode, std::string_view chain_command);

}  // namespace zeltar

#endif  // ZELTAR_DRIVER_HAND_OFF_H_

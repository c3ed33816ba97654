// Starting the send program and the chain command after archiving.
#ifndef ZELTAR_DRIVER_HAND_OFF_H_
#define ZELTAR_DRIVER_HAND_OFF_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace zeltar {

inline constexpr std::size_t kMaxCommandUnits = 256;

// COMSPEC + " /C QLAUNCH /M " + root_dir + "ZELHTTP " or "ZELFTP " + temp_dir,
// nothing quoted; empty when `send_mode` is neither "HTTP" nor "FTP" (compared
// byte for byte). Reads COMSPEC now and the session's root and temp dirs.
std::u16string BuildSendCommand(std::string_view send_mode);

// The same from explicit inputs; the byte texts are converted with the
// conversion code page, `comspec` is used as it stands.
std::u16string BuildSendCommand(std::string_view send_mode, std::u16string_view comspec,
                                std::string_view root_dir, std::string_view temp_dir);

// Which of the send command's directories the command interpreter would read
// as syntax of its own (platform::SafeForCommandInterpreter, after the
// conversion): "root-dir", "temp-dir", or empty when both may stand unquoted.
std::string_view UnsafeSendDirectory(std::string_view root_dir, std::string_view temp_dir);

// The send command for "HTTP" or "FTP", then the chain command when set, each
// run to its end before the next. Exit codes are ignored; a command that cannot
// be started is skipped silently. A send command whose root or temp dir the
// command interpreter would read as syntax (a second command, a redirection,
// a variable) is not started, so that no text from the environment or an INI
// file can start a program; the chain runs all the same.
void RunHandOff(std::string_view send_mode, std::string_view chain_command);

}  // namespace zeltar

#endif  // ZELTAR_DRIVER_HAND_OFF_H_

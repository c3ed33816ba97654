// Pure forms of Windows command-line rules that both backends rely on.
//
// RemoveProgramName is how the Win32 backend turns GetCommandLineW into the
// command tail; SplitWindowsCommandLine is how the POSIX backend turns a command
// text into an argument vector the way the Microsoft C runtime would.
#ifndef ZELTAR_PLATFORM_WINDOWS_RULES_H_
#define ZELTAR_PLATFORM_WINDOWS_RULES_H_

#include <string>
#include <string_view>
#include <vector>

namespace zeltar::platform {

// The command line less the program name: a quoted name runs to the next quote
// (inclusive) and the blanks after it are skipped; an unquoted name runs to the
// first code unit not above 0x20, and only if that is a blank are it and the
// following blanks skipped. TABs are never skipped; trailing blanks stay.
std::u16string RemoveProgramName(std::u16string_view command_line);

// The argv that a Microsoft C runtime program would see for `command_line`:
// blanks and TABs separate, double quotes group, 2n backslashes before a quote
// give n backslashes, 2n+1 give n and a literal quote, other backslashes are
// literal. The program name (first element) takes quotes literally up to the
// next quote and no backslash rules, as CreateProcessW parses it.
std::vector<std::u16string> SplitWindowsCommandLine(std::u16string_view command_line);

}  // namespace zeltar::platform

#endif  // ZELTAR_PLATFORM_WINDOWS_RULES_H_

// Splitting the command tail into at most nine upper-cased arguments.
#ifndef ZELTAR_DRIVER_COMMAND_LINE_H_
#define ZELTAR_DRIVER_COMMAND_LINE_H_

#include <array>
#include <string>
#include <string_view>

namespace zeltar {

struct ArgumentSlots {
  std::array<std::string, 9> slot;  // slot[0] is argument 1
  int count = 0;
};

// Separators blank, comma, semicolon, TAB; a quote opens an argument only as
// its first character. Each argument is upper-cased (Unicode) and converted to
// byte text with the conversion code page. Stops after the ninth argument.
ArgumentSlots ParseCommandLine(std::u16string_view tail);

}  // namespace zeltar

#endif  // ZELTAR_DRIVER_COMMAND_LINE_H_

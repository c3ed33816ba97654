// Pure Windows command-line rules: removing the program name, splitting into argv.
#include "platform/windows_rules.h"

namespace zeltar::platform {

std::u16string RemoveProgramName(std::u16string_view command_line) {
  std::size_t pos = 0;
  const std::size_t size = command_line.size();
  if (size > 0 && command_line[0] == u'"') {
    const std::size_t close = command_line.find(u'"', 1);
    pos = close == std::u16string_view::npos ? size : close + 1;
    while (pos < size && command_line[pos] == u' ') ++pos;
  } else {
    while (pos < size && command_line[pos] > 0x20) ++pos;
    // Only a blank ends the name and is skipped; a TAB or other control
    // character already belongs to the tail.
    if (pos < size && command_line[pos] == u' ') {
      while (pos < size && command_line[pos] == u' ') ++pos;
    }
  }
  return std::u16string(command_line.substr(pos));
}

namespace {

bool IsSeparator(char16_t unit) { return unit == u' ' || unit == u'\t'; }

}  // namespace

std::vector<std::u16string> SplitWindowsCommandLine(std::u16string_view command_line) {
  std::vector<std::u16string> args;
  const std::size_t size = command_line.size();
  std::size_t pos = 0;
  while (pos < size && IsSeparator(command_line[pos])) ++pos;
  if (pos == size) return args;

  // The program name, as CreateProcessW finds it: no backslash rules.
  std::u16string program;
  if (command_line[pos] == u'"') {
    const std::size_t close = command_line.find(u'"', pos + 1);
    const std::size_t end = close == std::u16string_view::npos ? size : close;
    program = command_line.substr(pos + 1, end - pos - 1);
    pos = close == std::u16string_view::npos ? size : close + 1;
  } else {
    const std::size_t start = pos;
    while (pos < size && !IsSeparator(command_line[pos])) ++pos;
    program = command_line.substr(start, pos - start);
  }
  args.push_back(std::move(program));

  // The arguments, by the rules of the Microsoft C runtime.
  for (;;) {
    while (pos < size && IsSeparator(command_line[pos])) ++pos;
    if (pos == size) break;
    std::u16string arg;
    bool quoted = false;
    while (pos < size && (quoted || !IsSeparator(command_line[pos]))) {
      const char16_t unit = command_line[pos];
      if (unit == u'\\') {
        std::size_t run = 0;
        while (pos < size && command_line[pos] == u'\\') {
          ++run;
          ++pos;
        }
        if (pos < size && command_line[pos] == u'"') {
          arg.append(run / 2, u'\\');
          if (run % 2 == 1) {  // an escaped, literal quote
            arg.push_back(u'"');
            ++pos;
          }
        } else {
          arg.append(run, u'\\');
        }
      } else if (unit == u'"') {
        if (quoted && pos + 1 < size && command_line[pos + 1] == u'"') {
          arg.push_back(u'"');  // "" inside quotes is a literal quote; quoting goes on
          pos += 2;
        } else {
          quoted = !quoted;
          ++pos;
        }
      } else {
        arg.push_back(unit);
        ++pos;
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace zeltar::platform

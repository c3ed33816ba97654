// Splitting the command tail into at most nine upper-cased arguments.
#include "driver/command_line.h"

#include <cstddef>

#include "text/conversion.h"
#include "text/strings.h"

namespace zeltar {
namespace {

constexpr char16_t kQuote = u'"';

bool IsSeparator(char16_t unit) {
  return unit == u' ' || unit == u',' || unit == u';' || unit == u'\t';
}

// The argument occupying [start, end): an opening quote is dropped, and a
// final quote with it; what is left is upper-cased and turned into bytes.
std::string ArgumentText(std::u16string_view tail, std::size_t start, std::size_t end) {
  std::size_t from = start;
  std::size_t cut = 0;
  if (tail[start] == kQuote) {
    from = start + 1;
    if (tail[end - 1] == kQuote) cut = 1;
  }
  // A lone quote gives from == end and cut == 1: empty text.
  const std::size_t length = end >= from + cut ? end - from - cut : 0;
  return WideToBytes(UpperWide(tail.substr(from, length)));
}

}  // namespace

ArgumentSlots ParseCommandLine(std::u16string_view tail) {
  ArgumentSlots arguments;
  const std::size_t length = tail.size();
  std::size_t start = 0;
  bool inside = false;
  // Index `length` stands for the position behind the tail, a separator.
  for (std::size_t c = 0; c <= length; ++c) {
    if (c == length || IsSeparator(tail[c])) {
      if (inside) {
        arguments.slot[arguments.count] = ArgumentText(tail, start, c);
        ++arguments.count;
        inside = false;
        if (arguments.count == static_cast<int>(arguments.slot.size())) break;
      }
      start = c + 1;
      continue;
    }
    if (!inside && tail[c] == kQuote) {
      // Everything up to the next quote, separators included, belongs to the
      // argument; without one, the rest of the tail does.
      const std::size_t close = tail.find(kQuote, c + 1);
      c = close == std::u16string_view::npos ? length - 1 : close;
    }
    inside = true;
  }
  return arguments;
}

}  // namespace zeltar

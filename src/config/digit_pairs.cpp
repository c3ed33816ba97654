// Packing of a digit string two digits to a byte (the session's Data setting).
#include "config/digit_pairs.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "text/strings.h"

namespace zeltar {

std::string PackDigitPairs(std::string_view value) {
  const std::size_t length = value.size();
  // Blanks trimmed from either end come back as leading zeros, so the digits
  // keep their length and trailing blanks shift the number right.
  std::string trimmed = Trim(value);
  std::string digits = std::string(length - trimmed.size(), '0') + trimmed;
  for (char& c : digits) {
    if (c == ' ') c = '0';
  }
  auto digit_at = [&digits](std::size_t index) {
    if (index >= digits.size()) return 0;
    char c = digits[index];
    return c >= '0' && c <= '9' ? c - '0' : 0;
  };
  std::string packed;
  packed.reserve((length + 1) / 2);
  for (std::size_t i = 0; i < (length + 1) / 2; ++i) {
    int pair = 10 * digit_at(2 * i) + digit_at(2 * i + 1);
    packed.push_back(static_cast<char>(pair | 0x80));
  }
  return packed;
}

}  // namespace zeltar

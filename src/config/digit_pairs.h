// Packing of a digit string two digits to a byte (the session's Data setting).
#ifndef ZELTAR_CONFIG_DIGIT_PAIRS_H_
#define ZELTAR_CONFIG_DIGIT_PAIRS_H_

#include <string>
#include <string_view>

namespace zeltar {

// Two decimal digits per byte, each byte (10 * d1 + d2) | 0x80; (length + 1) / 2
// bytes. Trailing blanks become leading zeros, inner blanks and non-digits 0.
std::string PackDigitPairs(std::string_view value);

}  // namespace zeltar

#endif  // ZELTAR_CONFIG_DIGIT_PAIRS_H_

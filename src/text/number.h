// The numeric parse and the decimal format of byte text.
#ifndef ZELTAR_TEXT_NUMBER_H_
#define ZELTAR_TEXT_NUMBER_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace zeltar {

// Reads the longest numeric prefix (after blanks, TABs, CR, LF): "&H/&B/&O/&Q"
// prefixed integers with type suffixes and the 16/32-bit sign rule, or a decimal
// number with an optional E/D exponent. Never fails; no number gives 0.
long double ParseNumber(std::string_view text);

// Rounds to the nearest integer, halves to the even neighbour. Values outside
// the int64 range saturate.
std::int64_t RoundHalfEven(long double value);

// " 5" for 5, "-12" for -12: a blank or a minus sign, then the digits.
std::string FormatNumber(std::int64_t number);

}  // namespace zeltar

#endif  // ZELTAR_TEXT_NUMBER_H_

// The numeric parse of byte text, rounding to an integer, and the decimal format.
#include "text/number.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "text/strings.h"

namespace zeltar {
namespace {

constexpr int kMaxSignificantDigits = 18;
constexpr std::int64_t kExponentCap = 9999;
// Decimal exponents (of 0.d1d2... x 10^e) at or beyond these limits are not computed.
constexpr std::int64_t kHugeDecimalExponent = 4933;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Value of `c` as a digit of `base`, or -1.
int DigitValue(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9') {
    value = c - '0';
  } else if (c >= 'A' && c <= 'F') {
    value = c - 'A' + 10;
  } else if (c >= 'a' && c <= 'f') {
    value = c - 'a' + 10;
  }
  return value < base ? value : -1;
}

enum class Suffix { kNone, kPercent, kAmpersand, kTwoAmpersands, kQuestionMarks };

// An "&"-prefixed integer; `pos` is just past the ampersand.
long double ParsePrefixed(std::string_view text, std::size_t pos) {
  // H, B, O or Q selects the base; any other byte means octal and is left for the digits.
  int base = 8;
  if (pos < text.size()) {
    const char letter = UpperByte(text[pos]);
    if (letter == 'H') base = 16;
    if (letter == 'B') base = 2;
    if (letter == 'H' || letter == 'B' || letter == 'O' || letter == 'Q') ++pos;
  }

  const std::size_t first_digit = pos;
  std::uint64_t value = 0;
  bool overflow = false;
  for (; pos < text.size(); ++pos) {
    const int digit = DigitValue(text[pos], base);
    if (digit < 0) break;
    const auto d = static_cast<std::uint64_t>(digit);
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / static_cast<unsigned>(base)) {
      overflow = true;
    }
    value = value * static_cast<unsigned>(base) + d;
  }
  if (pos == first_digit || overflow) return 0;

  Suffix suffix = Suffix::kNone;
  if (pos < text.size()) {
    if (text[pos] == '%') {
      suffix = Suffix::kPercent;
    } else if (text[pos] == '&') {
      const bool two = pos + 1 < text.size() && text[pos + 1] == '&';
      suffix = two ? Suffix::kTwoAmpersands : Suffix::kAmpersand;
    } else if (text[pos] == '?') {
      suffix = Suffix::kQuestionMarks;
    }
  }

  // A leading 0 digit, "&&" or an unsigned "?" type keeps the value as read;
  // otherwise 16- and 32-bit values with their top bit set are two's complement.
  const bool keep = text[first_digit] == '0' || suffix == Suffix::kTwoAmpersands ||
                    suffix == Suffix::kQuestionMarks;
  if (!keep) {
    if (value <= 0xFFFF) {
      if ((value & 0x8000) != 0 && suffix != Suffix::kAmpersand) {
        return static_cast<long double>(static_cast<std::int64_t>(value) - 65536);
      }
    } else if (value <= 0xFFFFFFFF && (value & 0x80000000) != 0) {
      return static_cast<long double>(static_cast<std::int64_t>(value) - 4294967296);
    }
  }
  return static_cast<long double>(value);
}

// A decimal number with an optional sign, one decimal point and an E/D exponent.
long double ParseDecimal(std::string_view text, std::size_t pos) {
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }

  // The mantissa is kept as 0.d1d2... x 10^decimal_exponent, d1 the first non-zero digit.
  std::uint64_t significand = 0;
  int kept = 0;
  bool significant = false;
  bool point = false;
  std::int64_t decimal_exponent = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '.') {
      if (point) break;
      point = true;
      continue;
    }
    if (!IsDigit(c)) break;
    if (c != '0') significant = true;
    if (!significant) {
      if (point) --decimal_exponent;  // a leading zero after the point
      continue;
    }
    if (!point) ++decimal_exponent;
    if (kept < kMaxSignificantDigits) {
      significand = significand * 10 + static_cast<unsigned>(c - '0');
      ++kept;
    }
  }

  std::int64_t exponent = 0;
  if (pos < text.size() &&
      (text[pos] == 'E' || text[pos] == 'e' || text[pos] == 'D' || text[pos] == 'd')) {
    ++pos;
    bool exponent_negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      exponent_negative = text[pos] == '-';
      ++pos;
    }
    for (; pos < text.size() && IsDigit(text[pos]); ++pos) {
      exponent = std::min<std::int64_t>(exponent * 10 + (text[pos] - '0'), kExponentCap);
    }
    if (exponent_negative) exponent = -exponent;
  }

  // No digit, or only zeros: the value is 0.
  if (significand == 0) return 0;
  const std::int64_t magnitude = decimal_exponent + exponent;
  if (magnitude >= kHugeDecimalExponent) {
    const long double huge = std::ldexp(1.0L, 127);
    return negative ? -huge : huge;
  }
  if (magnitude <= -kHugeDecimalExponent) return 0;

  // significand x 10^scale, rounded once at extended precision.
  const std::int64_t scale = decimal_exponent + exponent - kept;
  const std::string exact = std::to_string(significand) + "e" + std::to_string(scale);
  const long double value = std::strtold(exact.c_str(), nullptr);
  return negative ? -value : value;
}

}  // namespace

long double ParseNumber(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() &&
         (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n')) {
    ++pos;
  }
  if (pos < text.size() && text[pos] == '&') return ParsePrefixed(text, pos + 1);
  return ParseDecimal(text, pos);
}

std::int64_t RoundHalfEven(long double value) {
  constexpr long double kTwo63 = 9223372036854775808.0L;
  if (std::isnan(value)) return 0;
  if (value >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (value < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  long double lower = std::floor(value);
  const long double fraction = value - lower;
  if (fraction > 0.5L || (fraction == 0.5L && std::fmod(lower, 2.0L) != 0)) lower += 1;
  if (lower >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(lower);
}

std::string FormatNumber(std::int64_t number) {
  const bool negative = number < 0;
  // Through unsigned arithmetic so that the most negative value has a magnitude.
  std::uint64_t magnitude =
      negative ? ~static_cast<std::uint64_t>(number) + 1 : static_cast<std::uint64_t>(number);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  return (negative ? "-" : " ") + digits;
}

}  // namespace zeltar

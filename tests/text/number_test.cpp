// Tests of the numeric parse, the rounding to an integer and the decimal format.
#include "text/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zeltar {
namespace {

struct ParseCase {
  std::string text;
  long double expected;
};

void ExpectParses(const ParseCase& c) {
  SCOPED_TRACE("text \"" + c.text + "\"");
  EXPECT_EQ(ParseNumber(c.text), c.expected);
}

TEST(ParseNumberTest, Decimal) {
  const ParseCase cases[] = {
      {" 12abc", 12},    {"-7", -7},   {"+7", 7},
      {"1.5E2", 150},    {"1D1", 10},  {"1d1", 10},
      {"2e-1", 0.2L},    {"abc", 0},   {"", 0},
      {"-", 0},          {".", 0},     {"-.", 0},
      {"-.E5", 0},       {".5", 0.5L}, {"5.", 5},
      {"1.2.3", 1.2L},  // a second point ends the number
      {"3E", 3},        // an exponent letter without digits is the exponent 0
      {"3E+", 3},        {"3E-x", 3},  {"2E+3", 2000},
      {"25E-1", 2.5L},   {"007", 7},   {"0.000125", 0.000125L},
      {"\t\r\n 42", 42}, {"\v42", 0},  // only blank, TAB, CR and LF are skipped
      {"- 5", 0},        {"1 2", 1},   {"12%", 12},
      {"-0", 0},
  };
  for (const ParseCase& c : cases) ExpectParses(c);
}

TEST(ParseNumberTest, KeepsEighteenSignificantDigits) {
  const ParseCase cases[] = {
      {"123456789012345678", 123456789012345678.0L},
      // The nineteenth and later digits count only for the decimal point's position.
      {"1234567890123456789", 1234567890123456780.0L},
      {"12345678901234567891234", 123456789012345678e5L},
      {"0000000000000000001234567890123456789", 1234567890123456780.0L},
      {"1.2345678901234567899", 1.23456789012345678L},
      {"0.00000000000000000000123456789012345678999", 123456789012345678e-38L},
  };
  for (const ParseCase& c : cases) ExpectParses(c);
}

TEST(ParseNumberTest, ExtremeExponents) {
  const long double two127 = std::ldexp(1.0L, 127);
  const ParseCase cases[] = {
      {"1E4932", two127},  // 0.1 x 10^4933
      {"-1E4932", -two127},
      {"10E4931", two127},
      {"0.01E4934", two127},
      {"1E99999999", two127},  // the exponent is capped at 9999
      {"1E-4933", 1e-4933L},   // 0.1 x 10^-4932: still computed
      {"1E-4934", 0},          // 0.1 x 10^-4933
      {"0.1E-4933", 0},
      {"0.01E-4932", 0},
      {"1E-99999999", 0},
      {"0E99999", 0},
      {"1E-4932", 1e-4932L},
      {"9E4931", 9e4931L},
      {"123456789012345678E4900", 123456789012345678e4900L},
  };
  for (const ParseCase& c : cases) ExpectParses(c);
  EXPECT_TRUE(std::isfinite(ParseNumber("9.99999999E4931")));
  EXPECT_GT(ParseNumber("1E-4932"), 0);
}

TEST(ParseNumberTest, PrefixedIntegers) {
  const ParseCase cases[] = {
      {"&O17", 15},
      {"&o17", 15},
      {"&Q17", 15},
      {"&q17", 15},
      {"&17", 15},  // an ampersand directly followed by digits is octal
      {"  &H1F", 31},
      {"&h1f", 31},
      {"&HaBc", 0xABC},
      {"&B101", 5},
      {"&b1012", 5},
      {"&O9", 0},
      {"&O78", 7},
      {"&H", 0},
      {"&", 0},
      {"&X12", 0},  // any other byte selects octal and is not a digit
      {"&HG", 0},
      {"&H7FFF", 32767},
      {"&HFFFFFFFFFFFFFFFF", 18446744073709551615.0L},
      {"&H10000000000000000", 0},  // does not fit 64 bits
      {"&H0010000000000000000", 0},
      {"&H000000000000000000FF", 255},  // leading zeros do not overflow
      {"&O1777777777777777777777", 18446744073709551615.0L},
      {"&O2000000000000000000000", 0},
  };
  for (const ParseCase& c : cases) ExpectParses(c);
}

TEST(ParseNumberTest, SignRuleOfPrefixedIntegers) {
  const ParseCase cases[] = {
      {"&O177776", -2},
      {"&O0177776", 65534},
      {"&HFFFF", -1},
      {"&H0FFFF", 65535},
      {"&H8000", -32768},
      {"&H8000%", -32768},
      {"&HFFFF&", 65535},  // a single ampersand keeps a 16-bit value positive
      {"&HFFFF&&", 65535},
      {"&HFFFF?", 65535},
      {"&HFFFF??", 65535},
      {"&HFFFF???", 65535},
      {"&HFFFFx", -1},
      {"&H10000", 65536},
      {"&HFFFFFFFF", -1},
      {"&H80000000", -2147483648.0L},
      {"&HFFFFFFFF&", -1},  // the single ampersand only guards 16-bit values
      {"&HFFFFFFFF%", -1},
      {"&HFFFFFFFF&&", 4294967295.0L},
      {"&HFFFFFFFF??", 4294967295.0L},
      {"&HFFFFFFFF???", 4294967295.0L},
      {"&H0FFFFFFFF", 4294967295.0L},
      {"&H7FFFFFFF", 2147483647},
      {"&H100000000", 4294967296.0L},
      {"&HFFFFFFFFF", 68719476735.0L},  // wider than 32 bits: as read
      {"&B1000000000000000", -32768},
      {"&1777777", 524287},
      {"&0", 0},
      {"&177777", -1},
  };
  for (const ParseCase& c : cases) ExpectParses(c);
}

TEST(RoundHalfEvenTest, RoundsHalvesToEven) {
  struct Case {
    long double value;
    std::int64_t expected;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const Case cases[] = {
      {2.5L, 2},
      {3.5L, 4},
      {-2.5L, -2},
      {-3.5L, -4},
      {0.5L, 0},
      {-0.5L, 0},
      {1.5L, 2},
      {2.4999L, 2},
      {2.5001L, 3},
      {-2.6L, -3},
      {0, 0},
      {7, 7},
      {-7, -7},
      {9223372036854775807.0L, kMax},
      {1e30L, kMax},
      {-1e30L, kMin},
      {-9223372036854775808.0L, kMin},
      {std::numeric_limits<long double>::infinity(), kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("value " + std::to_string(static_cast<double>(c.value)));
    EXPECT_EQ(RoundHalfEven(c.value), c.expected);
  }
  EXPECT_EQ(RoundHalfEven(ParseNumber("12.5")), 12);
  EXPECT_EQ(RoundHalfEven(std::nanl("")), 0);
}

TEST(FormatNumberTest, BlankOrMinusThenDigits) {
  struct Case {
    std::int64_t number;
    std::string expected;
  };
  const Case cases[] = {
      {0, " 0"},
      {5, " 5"},
      {-12, "-12"},
      {100, " 100"},
      {999999999999999, " 999999999999999"},
      {-999999999999999, "-999999999999999"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatNumber(c.number), c.expected);
}

}  // namespace
}  // namespace zeltar

// Tests of the digit packing and of the letter setting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/digit_pairs.h"
#include "config/letters.h"
#include "config/session.h"

namespace zeltar {
namespace {

struct PackCase {
  std::string value;
  std::string packed;
};

// Each pair of digits becomes one byte, 0x80 plus its number: "12" gives 0x80 + 12 = 0x8C. A lone
// last digit counts as tens, so "123" is 12 and 30, giving 8C 9E. Outer blanks become leading
// zeros, while other non-digits count as 0 in place: "1 2" is 10 and 20.
TEST(PackDigitPairs, Examples) {
  const std::vector<PackCase> cases = {
      {"12345678", "\x8C\xA2\xB8\xCE"},
      {"1", "\x8A"},
      {" 1", "\x81"},
      {"1 ", "\x81"},
      {"1 2", "\x8A\x94"},
      {"ab", "\x80"},
      {"", ""},
      {"99", "\xE3"},
      {"00", "\x80"},
      {"123", "\x8C\x9E"},
      {"  ", "\x80"},
      {" 12 ", "\x80\x8C"},  // both blanks become leading zeros: "0012"
      {"1\t2", "\x8A\x94"},  // a TAB is no blank: it stays and counts as 0
  };
  for (const PackCase& c : cases) {
    SCOPED_TRACE("\"" + c.value + "\"");
    EXPECT_EQ(PackDigitPairs(c.value), c.packed);
  }
}

// Holds the three letters before and after the call, since a setting may change one and must leave
// the others alone.
struct LetterCase {
  const char* name;
  std::string primary, secondary, active;  // before
  std::string setting;
  std::string want_primary, want_secondary, want_active;
};

// Before the first comma, "A" sets the primary and the active letter; "B" or nothing sets the
// secondary and leaves the active one. Without a comma, a leading P activates the secondary
// letter, or the primary if there is none, and anything else activates the primary.
TEST(ApplyLetterSetting, Examples) {
  const std::vector<LetterCase> cases = {
      {"loader's call", "", "", "", "a,E", "E", "", "E"},
      {"loader's call keeps secondary", "", "S", "", "a,E", "E", "S", "E"},
      {"blanks around letter", "E", "", "E", "A, x ", "X", "", "X"},
      {"empty rest gives E", "Q", "", "Q", "A,", "E", "", "E"},
      {"blank rest gives E", "Q", "", "Q", "A,   ", "E", "", "E"},
      {"only first letter of rest", "E", "", "E", "a,xyz", "X", "", "X"},
      {"secondary", "E", "", "E", "B,p", "E", "P", "E"},
      {"secondary copies primary", "E", "", "X", "B,", "E", "E", "X"},
      {"leading comma sets secondary", "E", "", "E", ",q", "E", "Q", "E"},
      {"P picks secondary", "E", "P", "E", "P", "E", "P", "P"},
      {"lower-case p", "E", "S", "E", "pqr", "E", "S", "S"},
      {"P without secondary", "E", "", "X", "P", "E", "", "E"},
      {"other letter", "E", "P", "P", "Q", "E", "P", "E"},
      {"empty setting", "E", "P", "P", "", "E", "P", "E"},
      {"first comma splits", "E", "", "E", "A,b,c", "B", "", "B"},
      {"accented letter upper-cased", "E", "", "E", "A,\x81", "\x9A", "", "\x9A"},
  };
  for (const LetterCase& c : cases) {
    SCOPED_TRACE(c.name);
    SessionContext s;
    s.primary_letter = c.primary;
    s.secondary_letter = c.secondary;
    s.active_letter = c.active;
    ApplyLetterSetting(c.setting, &s);
    EXPECT_EQ(s.primary_letter, c.want_primary);
    EXPECT_EQ(s.secondary_letter, c.want_secondary);
    EXPECT_EQ(s.active_letter, c.want_active);
  }
}

}  // namespace
}  // namespace zeltar

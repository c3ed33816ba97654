// Tests of the trimming and upper-casing of byte text and UTF-16 text.
#include "text/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace zeltar {
namespace {

using namespace std::string_literals;

// Trimming stops at the first byte that is not a space, so " \tx\t " loses one byte at each end
// and keeps both TABs.
TEST(TrimTest, RemovesBlanksOnlyAtTheirEnd) {
  struct Case {
    std::string text, left, right, both;
  };
  // The row with a NUL needs the s suffix on each literal: from a plain literal std::string would
  // stop at the NUL.
  const Case cases[] = {
      {"  ab c  ", "ab c  ", "  ab c", "ab c"},
      {"\tx\t", "\tx\t", "\tx\t", "\tx\t"},  // a TAB is not a blank
      {" \tx\t ", "\tx\t ", " \tx\t", "\tx\t"},
      {"    ", "", "", ""},
      {"", "", "", ""},
      {" \0 "s, "\0 "s, " \0"s, "\0"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    EXPECT_EQ(TrimLeft(c.text), c.left);
    EXPECT_EQ(TrimRight(c.text), c.right);
    EXPECT_EQ(Trim(c.text), c.both);
  }
}

TEST(UpperTextTest, MapsExactlyTheTableBytes) {
  std::string expected(256, '\0');
  for (int b = 0; b < 256; ++b) expected[b] = static_cast<char>(b);
  for (int b = 'a'; b <= 'z'; ++b) expected[b] = static_cast<char>(b - 0x20);
  const int pairs[][2] = {{0x84, 0x8E}, {0x94, 0x99}, {0x81, 0x9A}, {0x82, 0x90},
                          {0xA4, 0xA5}, {0x86, 0x8F}, {0x87, 0x80}};
  for (const auto& p : pairs) expected[p[0]] = static_cast<char>(p[1]);

  std::string all(256, '\0');
  for (int b = 0; b < 256; ++b) all[b] = static_cast<char>(b);
  const std::string upper = UpperText(all);
  ASSERT_EQ(upper.size(), 256u);
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE("byte " + std::to_string(b));
    EXPECT_EQ(upper[b], expected[b]);
    EXPECT_EQ(UpperByte(static_cast<char>(b)), expected[b]);
  }
  // ASCII alone takes a path of its own: the same bytes change.
  EXPECT_EQ(UpperText(all.substr(0, 0x80)), expected.substr(0, 0x80));
  // s and sharp s in code page 437: the sharp s is not in the table.
  EXPECT_EQ(UpperText("\x73\xE1"), "\x53\xE1");
}

TEST(WideTextTest, UpperWideUpperCasesAsciiAndKeepsTheLength) {
  EXPECT_EQ(UpperWide(u"abz AZ 09;"), u"ABZ AZ 09;");
  EXPECT_EQ(UpperWide(u"\u00E9\u00FC"), u"\u00C9\u00DC");
  EXPECT_EQ(UpperWide(u"").size(), 0u);
  // The sharp s must stay one unit; expanding it to SS would give 7 units instead of 6.
  EXPECT_EQ(UpperWide(u"stra\u00DFe").size(), 6u);
}

}  // namespace
}  // namespace zeltar

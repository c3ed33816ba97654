// Tests of the code-page conversions and the environment lookup.
#include "text/conversion.h"

#include <gtest/gtest.h>

namespace zeltar {
namespace {

constexpr char16_t kVariable[] = u"ZELTAR_TEXT_TEST_VARIABLE";

// The only test that switches the code page: it starts from the process's
// initial state and ends in the one every run keeps after start-up.
TEST(ConversionTest, SwitchesOnceFromAnsiToOem) {
  ASSERT_EQ(ConversionCodePage(), platform::CodePage::kAnsi);
  EXPECT_EQ(BytesToWide("A\x84"), u"A\u201E");  // code page 1252
  EXPECT_EQ(WideToBytes(u"\u00E4"), "\xE4");
  platform::SetEnvironmentValue(kVariable, u"\u00E4\u00E9");
  EXPECT_EQ(GetEnvText("ZELTAR_TEXT_TEST_VARIABLE"), "\xE4\xE9");

  SelectOemCodePage();
  EXPECT_EQ(ConversionCodePage(), platform::CodePage::kOem);
  EXPECT_EQ(BytesToWide("A\x84"), u"A\u00E4");  // code page 437
  EXPECT_EQ(WideToBytes(u"\u00E4\u00E9"), "\x84\x82");
  EXPECT_EQ(GetEnvText("ZELTAR_TEXT_TEST_VARIABLE"), "\x84\x82");
  EXPECT_EQ(GetEnvWide("ZELTAR_TEXT_TEST_VARIABLE"), u"\u00E4\u00E9");
  EXPECT_EQ(WideToBytes(u"a\u4E2Db"), "a?b");  // a character 437 lacks

  SelectOemCodePage();
  EXPECT_EQ(ConversionCodePage(), platform::CodePage::kOem);
  platform::SetEnvironmentValue(kVariable, u"", true);
}

TEST(ConversionTest, EmptyTextStaysEmpty) {
  EXPECT_EQ(BytesToWide(""), u"");
  EXPECT_EQ(WideToBytes(u""), "");
}

TEST(ConversionTest, AsciiSurvivesBothWays) {
  const std::string text = "C:\\ZEL\\T01 ;=x\t";
  EXPECT_EQ(BytesToWide(text), u"C:\\ZEL\\T01 ;=x\t");
  EXPECT_EQ(WideToBytes(BytesToWide(text)), text);
}

TEST(EnvironmentTest, GivesTheValueUnchangedOrEmpty) {
  platform::SetEnvironmentValue(kVariable, u"  a b  ");
  EXPECT_EQ(GetEnvText("ZELTAR_TEXT_TEST_VARIABLE"), "  a b  ");
  EXPECT_EQ(GetEnvWide("ZELTAR_TEXT_TEST_VARIABLE"), u"  a b  ");

  platform::SetEnvironmentValue(kVariable, u"");
  EXPECT_EQ(GetEnvText("ZELTAR_TEXT_TEST_VARIABLE"), "");

  platform::SetEnvironmentValue(kVariable, u"", true);
  EXPECT_EQ(GetEnvText("ZELTAR_TEXT_TEST_VARIABLE"), "");
  EXPECT_EQ(GetEnvWide("ZELTAR_TEXT_TEST_VARIABLE"), u"");
  EXPECT_EQ(GetEnvText(""), "");
}

}  // namespace
}  // namespace zeltar

// Tests of the code-page conversions and the environment lookup.
#include "text/conversion.h"

#include <gtest/gtest.h>

#include "support/exact_utf8.h"
#include "support/scoped_state.h"

namespace zeltar {
namespace {

constexpr char16_t kVariable[] = u"ZELTAR_TEXT_TEST_VARIABLE";

// The only test that switches the code page: it starts from the process's
// initial state and ends in the one every run keeps after start-up.
TEST(ConversionTest, SwitchesOnceFromAnsiToOem) {
  ASSERT_EQ(ConversionCodePage(), platform::CodePage::kAnsi);
  EXPECT_EQ(BytesToWide("A\x84"), u"A\u201E");  // code page 1252
  EXPECT_EQ(WideToBytes(u"\u00E4"), "\xE4");
  testing::ScopedEnvironment variable(kVariable, u"\u00E4\u00E9");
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

TEST(ConversionTest, CodePageBytesConvertExactlyOrNotAtAll) {
  if (platform::BackendName() != "posix") {
    GTEST_SKIP() << "only the POSIX backend takes its code pages from the environment";
  }
  struct Case {
    const char16_t* code_page;
    std::string bytes;
    std::optional<std::string> utf8;
  };
  const Case cases[] = {
      {u"437", "", ""},
      {u"437", "a\x82\xE1/", "a\xC3\xA9\xC3\x9F/"},
      {u"437", "\xFF\xB0", "\xC2\xA0\xE2\x96\x91"},
      {u"1252", "\x80\xE9", "\xE2\x82\xAC\xC3\xA9"},
      {u"1252", "\x81\x9D", "\xC2\x81\xC2\x9D"},  // undefined bytes keep their value
      {u"65001", "\xC3\xA9", "\xC3\xA9"},
      {u"65001", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // beyond the 16-bit range
      {u"65001", "a\xFF", std::nullopt},
      {u"65001", "\xC3", std::nullopt},
      {u"65001", "\xE9t\xE9", std::nullopt},     // code page 1252 bytes in a UTF-8 setting
      {u"65001", "\xED\xA0\x80", std::nullopt},  // an encoded surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    testing::ScopedEnvironment ansi(u"ZELTAR_ANSI_CP", c.code_page);
    testing::ScopedEnvironment oem(u"ZELTAR_OEM_CP", c.code_page);
    EXPECT_EQ(testing::ExactUtf8(c.bytes), c.utf8);
  }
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

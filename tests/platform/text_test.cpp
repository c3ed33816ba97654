// Tests of text at the boundary: code pages, UTF-8 escapes, upper-casing, environment.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform_test_util.h"
#include "support/scoped_state.h"

namespace zeltar::platform {
namespace {

using zeltar::testing::ScopedEnvironment;

// Checks text crossing the boundary between bytes and UTF-16, plus upper-casing and environment
// access. On POSIX the code page is worked out from environment variables, so those tests first
// build a ScopedLocale and keep it alive while they convert or ask for a number. Conversion rows
// that can be reversed go through ExpectRoundTrip, while lossy ones are asserted one way beside
// the tables. Tests whose outcome belongs to one system compare BackendName() and skip on the
// other.
struct CodePageCase {
  const char* label;
  CodePage code_page;
  std::string bytes;
  std::u16string wide;
};

// Fits only rows whose mapping can be undone, because the same pair is compared in both
// directions. Both checks are EXPECT, so a failed decode doesn't hide the result of the encode.
// The conversion uses whatever environment the caller has set up at that moment.
void ExpectRoundTrip(const CodePageCase& c) {
  SCOPED_TRACE(c.label);
  EXPECT_EQ(BytesToWide(c.bytes, c.code_page), c.wide);
  EXPECT_EQ(WideToBytes(c.wide, c.code_page), c.bytes);
}

// The locale of a run: LC_ALL, LC_CTYPE and LANG as given, nothing chosen by
// ZELTAR_ANSI_CP or ZELTAR_OEM_CP unless given.
struct ScopedLocale {
  // All five variables are taken over even when a test names just one; otherwise a setting
  // inherited from the shell that runs the tests could decide the code page.
  ScopedEnvironment all, ctype, lang, ansi, oem;
  // The five parameters share one type, so the compiler won't notice a swapped pair. The order is
  // that of precedence, LC_ALL, LC_CTYPE, LANG, and then the ANSI and OEM choices.
  explicit ScopedLocale(std::optional<std::u16string> lc_all,
                        std::optional<std::u16string> lc_ctype = std::nullopt,
                        std::optional<std::u16string> lang_value = std::nullopt,
                        std::optional<std::u16string> ansi_cp = std::nullopt,
                        std::optional<std::u16string> oem_cp = std::nullopt)
      : all(u"LC_ALL", lc_all),
        ctype(u"LC_CTYPE", lc_ctype),
        lang(u"LANG", lang_value),
        ansi(u"ZELTAR_ANSI_CP", ansi_cp),
        oem(u"ZELTAR_OEM_CP", oem_cp) {}
};

// A locale whose character set is neither UTF-8 nor ASCII: ANSI 1252 and OEM
// 437, as on a US-English Windows.
constexpr char16_t kLatin1[] = u"xx_ZZ.ISO-8859-1";

TEST(CodePageTest, DefaultCodePages) {
  ScopedLocale locale(kLatin1);
  const CodePageCase cases[] = {
      {"1252 ASCII", CodePage::kAnsi, "Az09 ~", u"Az09 ~"},
      {"1252 euro and letters", CodePage::kAnsi, "\x80\xE4\xDF\x9F", u"\u20AC\u00E4\u00DF\u0178"},
      {"1252 undefined bytes keep their value", CodePage::kAnsi, "\x81\x8D\x8F\x90\x9D",
       u"\u0081\u008D\u008F\u0090\u009D"},
      {"437 umlauts", CodePage::kOem, "\x84\x94\x81\x8E", u"\u00E4\u00F6\u00FC\u00C4"},
      {"437 sharp s, peseta, shade", CodePage::kOem, "\xE1\x9E\xB0", u"\u00DF\u20A7\u2591"},
  };
  for (const CodePageCase& c : cases) ExpectRoundTrip(c);
  EXPECT_EQ(WideToBytes(u"a\u4E00b", CodePage::kAnsi), "a?b");
  EXPECT_EQ(WideToBytes(u"a\u4E00b", CodePage::kOem), "a?b");
  // No best fit: a look-alike would name another file or make an option.
  for (CodePage code_page : {CodePage::kAnsi, CodePage::kOem}) {
    EXPECT_EQ(WideToBytes(u"\u0141odz", code_page), "?odz");
    EXPECT_EQ(WideToBytes(u"\uFF0F\uFF29list.txt", code_page), "??list.txt");
  }
  EXPECT_EQ(BytesToWide("", CodePage::kOem), u"");
}

TEST(CodePageTest, EnvironmentSelectsOtherCodePages) {
  if (BackendName() != "posix") GTEST_SKIP() << "Windows takes its code pages from the system";
  // Both variables are set for each row though only one page is tested, so reading the wrong
  // variable shows. In the first row byte 0x9B is U+00F8 in 850, but would be a cent sign in the
  // 437 chosen for ANSI.
  struct Selected {
    const char16_t* ansi;
    const char16_t* oem;
    CodePageCase c;
  };
  const Selected cases[] = {
      {u"437", u"850", {"850 as OEM", CodePage::kOem, "\x9B\xD5\x9E", u"\u00F8\u0131\u00D7"}},
      {u"437", u"850", {"437 as ANSI", CodePage::kAnsi, "\x84\xE1", u"\u00E4\u00DF"}},
      {u"850", u"1252", {"1252 as OEM", CodePage::kOem, "\x80\xE4", u"\u20AC\u00E4"}},
      {u"65001",
       u"437",
       {"UTF-8 as ANSI", CodePage::kAnsi, "\xC3\xA4\xE2\x82\xAC", u"\u00E4\u20AC"}},
      {u"437",
       u"65001",
       {"UTF-8 as OEM, beyond the BMP", CodePage::kOem, "\xF0\x9F\x98\x80", u"\xD83D\xDE00"}},
      {u"abc", u"9999", {"unusable values: 1252", CodePage::kAnsi, "\x80", u"\u20AC"}},
      {u"abc", u"9999", {"unusable values: 437", CodePage::kOem, "\x84", u"\u00E4"}},
  };
  for (const Selected& s : cases) {
    // Built inside the loop so that one row's settings are put back before the next row applies
    // its own.
    ScopedLocale locale(kLatin1, std::nullopt, std::nullopt, s.ansi, s.oem);
    ExpectRoundTrip(s.c);
  }
  // Only the OEM page is chosen here, and the text is encoded one way because the euro sign is
  // lost.
  ScopedLocale locale(kLatin1, std::nullopt, std::nullopt, std::nullopt, u"850");
  EXPECT_EQ(WideToBytes(u"\u20AC\u00F8", CodePage::kOem), "?\x9B");  // 850 has no euro sign
}

// Code page 65001 decodes as system text does: every byte that is not part of
// a valid sequence becomes U+DC00 + byte and encodes back to itself.
TEST(CodePageTest, InvalidUtf8BytesSurviveTheRoundTrip) {
  if (BackendName() != "posix") GTEST_SKIP() << "the escape to lone surrogates is POSIX's";
  ScopedLocale locale(u"C", std::nullopt, std::nullopt, u"65001");
  // Byte 0xFF becomes 0xDC00 + 0xFF = 0xDCFF. Rejection works byte by byte: ED A0 80 would spell
  // the surrogate U+D800, so it yields three escapes, and E2 82 followed by "x" yields two and
  // leaves the "x" alone. The literal before "b" is split because a hex escape swallows each hex
  // digit after it, and "\xFFb" would be one escape.
  const CodePageCase cases[] = {
      {"lone byte", CodePage::kAnsi,
       "a\xFF"
       "b",
       u"a\xDCFF"
       "b"},
      {"continuation byte", CodePage::kAnsi, "\x80", u"\xDC80"},
      {"overlong NUL", CodePage::kAnsi, std::string("\xC0\x80"), u"\xDCC0\xDC80"},
      {"encoded surrogate", CodePage::kAnsi, "\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},
      {"cut sequence", CodePage::kAnsi,
       "\xE2\x82"
       "x",
       u"\xDCE2\xDC82"
       "x"},
      {"above U+10FFFF", CodePage::kAnsi, "\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},
      {"valid neighbours stay", CodePage::kAnsi, "\xC3\xA4\xFE\xC3\xA4", u"\u00E4\xDCFE\u00E4"},
  };
  for (const CodePageCase& c : cases) ExpectRoundTrip(c);
}

// The code pages follow the locale's character set: LC_ALL, else LC_CTYPE,
// else LANG. UTF-8 and the C locale's ASCII give 65001 to both; anything else
// 1252 and 437; the environment's choice of an available code page that keeps
// ASCII wins.
TEST(CodePageTest, FollowTheLocale) {
  if (BackendName() != "posix") GTEST_SKIP() << "Windows takes its code pages from the system";
  struct LocaleCase {
    const char* label;
    std::optional<std::u16string> lc_all, lc_ctype, lang, ansi_cp, oem_cp;
    std::uint32_t ansi, oem;
  };
  const auto unset = std::nullopt;
  const LocaleCase cases[] = {
      {"nothing set", unset, unset, unset, unset, unset, 65001, 65001},
      {"LANG C", unset, unset, u"C", unset, unset, 65001, 65001},
      {"LANG POSIX", unset, unset, u"POSIX", unset, unset, 65001, 65001},
      {"LC_ALL C", u"C", unset, unset, unset, unset, 65001, 65001},
      {"LANG C.UTF-8", unset, unset, u"C.UTF-8", unset, unset, 65001, 65001},
      {"LANG C.utf8", unset, unset, u"C.utf8", unset, unset, 65001, 65001},
      {"LC_CTYPE over LANG", unset, kLatin1, u"C.UTF-8", unset, unset, 1252, 437},
      {"LC_CTYPE UTF-8", unset, u"C.UTF-8", kLatin1, unset, unset, 65001, 65001},
      {"LC_ALL over both", kLatin1, u"C.UTF-8", u"C.UTF-8", unset, unset, 1252, 437},
      {"LC_ALL UTF-8", u"C.UTF-8", kLatin1, unset, unset, unset, 65001, 65001},
      {"empty LC_ALL counts as unset", u"", unset, u"C.UTF-8", unset, unset, 65001, 65001},
      {"UTF-8 locale not installed", unset, unset, u"xx_ZZ.UTF-8", unset, unset, 65001, 65001},
      {"with a modifier", unset, unset, u"xx_ZZ.utf8@euro", unset, unset, 65001, 65001},
      {"Latin-1 locale not installed", unset, unset, kLatin1, unset, unset, 1252, 437},
      {"ANSI chosen", unset, unset, u"C.UTF-8", u"1252", unset, 1252, 65001},
      {"OEM chosen", unset, unset, u"C.UTF-8", unset, u"850", 65001, 850},
      {"437 chosen in the C locale", u"C", unset, unset, u"1252", u"437", 1252, 437},
      {"UTF-8 chosen in Latin-1", kLatin1, unset, unset, u"65001", u"65001", 65001, 65001},
      {"unavailable choice: the locale's", unset, unset, u"C.UTF-8", u"9999", u"x", 65001, 65001},
      {"unavailable choice in Latin-1", kLatin1, unset, unset, u"9999", u"0", 1252, 437},
      // Code pages that change ASCII would turn "/I" and ";" into other bytes.
      {"EBCDIC refused", kLatin1, unset, unset, u"500", u"500", 1252, 437},
      {"EBCDIC refused in C", u"C", unset, unset, u"37", u"500", 65001, 65001},
      {"UTF-16 refused", kLatin1, unset, unset, u"1200", u"1201", 1252, 437},
      // A locale that is named but not installed counts by the character set
      // its name gives; with none, or one nobody knows, the C library stays
      // in the C locale, and so does the choice.
      {"LANG xx", unset, unset, u"xx", unset, unset, 65001, 65001},
      {"bogus character set", u"de_DE.bogus", unset, kLatin1, unset, unset, 65001, 65001},
      {"en_US.ISO-8859-1", unset, unset, u"en_US.ISO-8859-1", unset, unset, 1252, 437},
      // Double-byte character sets give their Windows code page to both.
      {"Shift JIS", unset, unset, u"ja_JP.SJIS", unset, unset, 932, 932},
      {"Shift_JIS spelled out", u"ja_JP.Shift_JIS", unset, unset, unset, unset, 932, 932},
      {"GBK", unset, u"zh_CN.GBK", unset, unset, unset, 936, 936},
      {"GB2312", unset, unset, u"zh_CN.GB2312", unset, unset, 936, 936},
      {"EUC-KR", unset, unset, u"ko_KR.EUC-KR", unset, unset, 949, 949},
      {"Big5", unset, unset, u"zh_TW.BIG5", unset, unset, 950, 950},
      {"Japanese chosen", kLatin1, unset, unset, u"932", u"932", 932, 932},
      {"Chinese and Korean chosen", u"C", unset, unset, u"936", u"949", 936, 949},
      {"Big5 chosen in Shift JIS", u"ja_JP.SJIS", unset, unset, u"1252", u"950", 1252, 950},
  };
  for (const LocaleCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedLocale locale(c.lc_all, c.lc_ctype, c.lang, c.ansi_cp, c.oem_cp);
    EXPECT_EQ(CodePageNumber(CodePage::kAnsi), c.ansi);
    EXPECT_EQ(CodePageNumber(CodePage::kOem), c.oem);
  }
  ScopedLocale utf8(std::nullopt, std::nullopt, u"C.UTF-8");
  EXPECT_EQ(BytesToWide("\xC3\xA9.txt", CodePage::kOem), u"\u00E9.txt");
  EXPECT_EQ(WideToBytes(u"\u00E9\u20AC", CodePage::kAnsi), "\xC3\xA9\xE2\x82\xAC");
}

// The double-byte code pages as Windows converts them (Python's cp932,
// cp936, cp949 and cp950 give the same; none of these pairs lies where the C
// library's 950 differs from Windows'). Second bytes that are "\\", "]" or
// letters stay inside their character.
TEST(CodePageTest, DoubleByteCodePages) {
  struct DoubleByteCase {
    const char16_t* number;
    std::uint32_t value;
    CodePageCase c;
  };
  const DoubleByteCase cases[] = {
      {u"932", 932, {"932 kanji ending in \\", CodePage::kOem, "C:\\\x95\\.txt",
                     u"C:\\\u8868.txt"}},
      {u"932", 932, {"932 katakana ending in \\ and ]", CodePage::kOem, "\x83\\\x83]",
                     u"\u30BD\u30BE"}},
      {u"932", 932, {"932 half-width katakana, one byte", CodePage::kAnsi, "\xB1\\", u"\uFF71\\"}},
      {u"936", 936, {"936 ending in \\ and a letter", CodePage::kOem, "\x81\\\x81\x61",
                     u"\u4E57\u4E64"}},
      {u"949", 949, {"949 ending in letters", CodePage::kOem, "\xB0\x61\xB0\x41", u"\uCEBB\uCE9A"}},
      {u"950", 950, {"950 ending in \\", CodePage::kOem, "\xB3\\\xA5\\", u"\u8A31\u529F"}},
  };
  for (const DoubleByteCase& d : cases) {
    SCOPED_TRACE(d.c.label);
    ScopedLocale locale(kLatin1, std::nullopt, std::nullopt, d.number, d.number);
    if (CodePageNumber(d.c.code_page) != d.value) {
      if (BackendName() == "posix") ADD_FAILURE() << "code page " << d.value << " refused";
      continue;  // Windows takes its code pages from the system
    }
    ExpectRoundTrip(d.c);
    // A character the code page lacks is "?", never a look-alike.
    EXPECT_EQ(WideToBytes(u"\u0151\u015F", d.c.code_page), "??");
  }
}

// IsDBCSLeadByteEx: the lead bytes of the four double-byte code pages; no
// byte leads in any other.
TEST(CodePageTest, LeadBytes) {
  struct LeadCase {
    const char16_t* number;
    std::uint32_t value;
    std::vector<std::pair<int, int>> leads;  // ranges, both ends included
  };
  const LeadCase cases[] = {
      {u"932", 932, {{0x81, 0x9F}, {0xE0, 0xFC}}},
      {u"936", 936, {{0x81, 0xFE}}},
      {u"949", 949, {{0x81, 0xFE}}},
      {u"950", 950, {{0x81, 0xFE}}},
      {u"437", 437, {}},
      {u"1252", 1252, {}},
      {u"65001", 65001, {}},
  };
  for (const LeadCase& c : cases) {
    ScopedLocale locale(kLatin1, std::nullopt, std::nullopt, c.number, c.number);
    if (CodePageNumber(CodePage::kOem) != c.value) {
      if (BackendName() == "posix") ADD_FAILURE() << "code page " << c.value << " refused";
      continue;
    }
    for (int value = 0; value < 256; ++value) {
      bool lead = false;
      for (const auto& [low, high] : c.leads) lead = lead || (value >= low && value <= high);
      EXPECT_EQ(IsLeadByte(static_cast<char>(value), CodePage::kOem), lead)
          << "code page " << c.value << ", byte " << value;
    }
  }
}

TEST(CodePageTest, WindowsNumbersOfTheSystemCodePages) {
  if (BackendName() != "win32") GTEST_SKIP() << "POSIX follows the locale";
  EXPECT_EQ(CodePageNumber(CodePage::kAnsi), 1252u);  // Wine's default, as a US-English Windows
  EXPECT_EQ(CodePageNumber(CodePage::kOem), 437u);
}

TEST(UpperWideTest, UnicodeLettersCodeUnitByCodeUnit) {
  EXPECT_EQ(UpperWide(u"abc xyz 09"), u"ABC XYZ 09");
  // The pairs lie at different distances, so no fixed offset passes: U+00E4 drops by 0x20, U+0101
  // by 1, and U+00FF rises to U+0178.
  EXPECT_EQ(UpperWide(u"\u00E4\u00F6\u00FC\u00E9\u00FF\u0101\u0436"),
            u"\u00C4\u00D6\u00DC\u00C9\u0178\u0100\u0416");
  EXPECT_EQ(UpperWide(u"\u00DF"), u"\u00DF");  // no single-unit capital: unchanged
  EXPECT_EQ(UpperWide(u""), u"");
}

TEST(UpperWideTest, SurrogatesStay) {
  if (BackendName() != "posix") GTEST_SKIP() << "pairs are the system's business on Windows";
  // U+10428 has the capital U+10400, but halves of a pair are not letters.
  EXPECT_EQ(UpperWide(u"\xD801\xDC28\xDCFF"), u"\xD801\xDC28\xDCFF");
}

// POSIX matches names exactly, as its programs do; Windows ignores letter case.
TEST(EnvironmentTest, NamesMatchAsTheSystemMatchesThem) {
  // One variable serves all the lookups below. The last name is a bare prefix of it and must not
  // match on either system.
  ScopedEnvironment set(u"ZELTAR_T_CASE", u"value");
  const bool posix = BackendName() == "posix";
  struct NameCase {
    const char16_t* name;
    bool found_on_posix, found_on_windows;
  };
  for (const NameCase& c :
       {NameCase{u"ZELTAR_T_CASE", true, true}, NameCase{u"zeltar_t_case", false, true},
        NameCase{u"Zeltar_T_Case", false, true}, NameCase{u"ZELTAR_T_CAS", false, false}}) {
    SCOPED_TRACE(std::filesystem::path(c.name).string());
    const bool found = posix ? c.found_on_posix : c.found_on_windows;
    // A name that isn't found reads as empty text, not as an error.
    EXPECT_EQ(GetEnvironmentValue(c.name), found ? u"value" : u"");
  }
}

TEST(EnvironmentTest, SetGetAndUnset) {
  const std::u16string value = u"Wert \u00E4\u00DF \u20AC \xD83D\xDE00";
  // Set directly, without a scoped guard, so the test must unset the variable itself. The check
  // between is an EXPECT, which lets the test go on to that step even when it fails.
  SetEnvironmentValue(u"ZELTAR_T_ENV", value);
  EXPECT_EQ(GetEnvironmentValue(u"ZELTAR_T_ENV"), value);
  SetEnvironmentValue(u"ZELTAR_T_ENV", u"", true);
  EXPECT_EQ(GetEnvironmentValue(u"ZELTAR_T_ENV"), u"");
  EXPECT_EQ(GetEnvironmentValue(u"ZELTAR_T_NEVER_SET"), u"");
  EXPECT_EQ(GetEnvironmentValue(u""), u"");
}

}  // namespace
}  // namespace zeltar::platform

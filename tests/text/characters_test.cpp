// Tests of the character tests of byte text under double-byte code pages.
#include "text/characters.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "support/scoped_state.h"
#include "text/strings.h"

namespace zeltar {
namespace {

using zeltar::testing::ScopedCodePages;

// Whether the code pages asked for are in force: on POSIX through the
// overrides (a refusal fails the test), on Windows only where the system's
// code page is that number (a Japanese Windows).
bool Held(const ScopedCodePages& pages) {
  if (pages.held()) return true;
  if (platform::BackendName() == "posix") ADD_FAILURE() << "code page refused";
  return false;
}

// A byte from 0x80 on anywhere, in the words taken eight at a time or in
// the bytes behind them, makes text other than ASCII.
TEST(CharactersTest, AsciiIsTextWithoutAByteFrom0x80On) {
  for (std::size_t size = 0; size <= 19; ++size) {
    const std::string ascii(size, '\x7F');
    EXPECT_TRUE(IsAscii(ascii)) << size;
    for (std::size_t at = 0; at < size; ++at) {
      std::string text = ascii;
      text[at] = '\x80';
      EXPECT_FALSE(IsAscii(text)) << size << " " << at;
    }
  }
}

struct CharacterCase {
  const char* label;
  std::uint32_t code_page;
  std::string text;
  bool ends_in_backslash;
  std::string slashed;  // every "\" character made "/"
  std::string upper;    // UpperText
};

// Second bytes that are "\", "]" or letters belong to their character; a
// single-byte code page has no such pairs.
TEST(CharactersTest, SecondBytesAreNoCharactersOfTheirOwn) {
  const CharacterCase cases[] = {
      {"932 kanji for table at the end", 932, "C:\\t\\\x95\\", false, "C:/t/\x95\\",
       "C:\\T\\\x95\\"},
      {"932 katakana so, then a real backslash", 932, "\x83\\\\", true, "\x83\\/", "\x83\\\\"},
      {"932 kanji then .txt", 932, "\x95\\.txt", false, "\x95\\.txt", "\x95\\.TXT"},
      {"932 half-width katakana is one byte", 932, "\xB1\\", true, "\xB1/", "\xB1\\"},
      {"932 lead byte alone at the end", 932, "a\\\x95", false, "a/\x95", "A\\\x95"},
      {"932 lead bytes the 437 table would change", 932, "\x81\x61\x84\x61\x87\x61", false,
       "\x81\x61\x84\x61\x87\x61", "\x81\x61\x84\x61\x87\x61"},
      {"936 second bytes \\ and a letter", 936, "\x81\\x\x81\x61", false, "\x81\\x\x81\x61",
       "\x81\\X\x81\x61"},
      {"949 second bytes are letters", 949, "\xB0\x61z\xB0\x41", false, "\xB0\x61z\xB0\x41",
       "\xB0\x61Z\xB0\x41"},
      {"950 second byte \\", 950, "d\\\xB3\\", false, "d/\xB3\\", "D\\\xB3\\"},
      {"437: every byte a character", 437, "\x95\\\x84", false, "\x95/\x84", "\x95\\\x8E"},
      {"437: backslash last", 437, "\x95\\", true, "\x95/", "\x95\\"},
  };
  for (const CharacterCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedCodePages pages(c.code_page);
    if (!Held(pages)) continue;
    EXPECT_EQ(EndsWithCharacter(c.text, '\\'), c.ends_in_backslash);
    std::string slashed = c.text;
    ReplaceCharacter(&slashed, '\\', '/');
    EXPECT_EQ(slashed, c.slashed);
    EXPECT_EQ(UpperText(c.text), c.upper);
  }
}

TEST(CharactersTest, FindStepsOverPairs) {
  ScopedCodePages pages(932);
  if (!Held(pages)) GTEST_SKIP() << "the system's code page is not 932";
  const std::string text = "[\x83]\x95\\]x]";  // katakana zo, kanji for table, then "]"
  EXPECT_EQ(FindCharacter(text, ']', 1), 5u);
  EXPECT_EQ(FindCharacter(text, ']', 6), 7u);
  EXPECT_EQ(FindCharacter(text, '\\'), std::string::npos);
  EXPECT_EQ(CharacterLength(text, 1), 2u);
  EXPECT_EQ(CharacterLength(text, 0), 1u);
  EXPECT_EQ(CharacterLength("\x95", 0), 1u);  // no second byte
}

}  // namespace
}  // namespace zeltar

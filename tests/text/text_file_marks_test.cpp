// Tests of the text-file reader on files with a byte-order mark (UTF-8, UTF-16 LE and BE).
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/scoped_state.h"
#include "support/test_support.h"
#include "text/conversion.h"
#include "text/text_file.h"
#include "text_file_reading.h"

namespace zeltar {
namespace {

using testing::ScratchDir;
using testing::WriteWholeFile;

// Files as Notepad and PowerShell write them: a byte-order mark, then UTF-8
// or UTF-16 text. The lines come back in the conversion code page; the mark
// is part of none.
std::string Utf16(std::u16string_view text, bool big_endian) {
  std::string bytes;
  for (char16_t unit : text) {
    const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
    bytes += big_endian ? high : low;
    bytes += big_endian ? low : high;
  }
  return bytes;
}

struct MarkCase {
  const char* name;
  std::string content;
  TextEncoding encoding;
  std::vector<std::u16string> lines;  // as UTF-16; "\uFFFF" where the code page lacks one
};
// Named by its label, so that test names hold no bytes of the case's pointers.
void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

const std::u16string kLongWide(300, u'\u00E9');

const MarkCase kMarkCases[] = {
    {"Utf8",
     "\xEF\xBB\xBF"
     "a.txt;caf\xC3\xA9.txt\r\nb\r\n",
     TextEncoding::kUtf8,
     {u"a.txt;caf\u00E9.txt", u"b"}},
    {"Utf16LePowerShell",
     "\xFF\xFE" + Utf16(u"a.txt;\u00E9.txt\r\n\r\nb\r\n", false),
     TextEncoding::kUtf16Le,
     {u"a.txt;\u00E9.txt", u"", u"b"}},
    {"Utf16BeNotepad",
     "\xFE\xFF" + Utf16(u"x;\u00FCber\r\ny", true),
     TextEncoding::kUtf16Be,
     {u"x;\u00FCber", u"y"}},
    {"Utf16SubEndsTheText",
     "\xFF\xFE" + Utf16(u"a\x1A\r\nb", false),
     TextEncoding::kUtf16Le,
     {u"a"}},
    {"Utf16CrAlone", "\xFF\xFE" + Utf16(u"a\rb", false), TextEncoding::kUtf16Le, {u"a", u"b"}},
    {"Utf16HalfAUnitAtTheEnd",
     "\xFF\xFE" + Utf16(u"ab", false) + "c",
     TextEncoding::kUtf16Le,
     {u"ab"}},
    {"Utf16LongerThanTheReadAhead",
     "\xFF\xFE" + Utf16(kLongWide + u"\r\nz", false),
     TextEncoding::kUtf16Le,
     {kLongWide, u"z"}},
    {"MarkOnly", "\xEF\xBB\xBF", TextEncoding::kUtf8, {}},
    {"Utf16MarkOnly", "\xFE\xFF", TextEncoding::kUtf16Be, {}},
    {"MarkOfTwoBytesOnlyIsNoUtf8Mark",
     "\xEF\xBB"
     "a",
     TextEncoding::kBytes,
     {}},
    {"CharacterTheCodePageLacks",
     "\xEF\xBB\xBF"
     "a\xE4\xB8\x80"
     "b;c\r\n",
     TextEncoding::kUtf8,
     {u"a\uFFFFb;c"}},
    {"InvalidUtf8",
     "\xEF\xBB\xBF"
     "a\xFF"
     "b",
     TextEncoding::kUtf8,
     {u"a\uFFFFb"}},
    {"LoneSurrogate",
     "\xFF\xFE" + Utf16(u"a\xD800"
                        "b",
                        false),
     TextEncoding::kUtf16Le,
     {u"a\uFFFFb"}},
};

class MarkedFileTest : public ::testing::TestWithParam<MarkCase> {};

TEST_P(MarkedFileTest, ReadsTheEncodingTheMarkNames) {
  const MarkCase& c = GetParam();
  ScratchDir dir;
  const std::string path = dir.File("list.txt");
  WriteWholeFile(path, c.content);
  for (TextSharing sharing : kBothSharings) {
    SCOPED_TRACE(sharing == TextSharing::kShareNone ? "ShareNone" : "ShareReadWrite");
    TextFile file;
    ASSERT_TRUE(OpenTextFile(path, sharing, &file));
    AtEndOfText(&file);
    EXPECT_EQ(file.encoding, c.encoding);
    std::vector<std::string> lines;
    std::vector<std::vector<std::size_t>> unheld;
    while (!AtEndOfText(&file) && lines.size() < 100) {
      lines.push_back(ReadTextLine(&file));
      unheld.push_back(file.unheld);
    }
    CloseFile(&file);
    if (c.encoding == TextEncoding::kBytes) {
      EXPECT_EQ(lines, std::vector<std::string>{c.content});
      continue;
    }
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The expected line in the code page in force, "?" and its position
      // where it lacks the character.
      std::string expected;
      std::vector<std::size_t> expected_unheld;
      for (char16_t unit : c.lines[i]) {
        if (unit == u'\uFFFF') {
          expected_unheld.push_back(expected.size());
          expected += '?';
        } else {
          expected += WideToBytes(std::u16string(1, unit));
        }
      }
      EXPECT_EQ(lines[i], expected) << "line " << i;
      EXPECT_EQ(unheld[i], expected_unheld) << "line " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Marks, MarkedFileTest, ::testing::ValuesIn(kMarkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A UTF-16 line end whose CR is the last unit of one read and LF the first of
// the next, or that sits just before or after such an edge, in either order.
TEST(MarkedFileBoundaryTest, Utf16LineEndsAtEveryReadAheadEdge) {
  ScratchDir dir;
  const std::string path = dir.File("list.txt");
  for (bool big_endian : {false, true}) {
    for (std::size_t edge : kReadAheadEdges) {
      // The mark takes one unit: the CR then ends at the edge, or a unit before or after it.
      for (std::size_t filler : {edge / 2 - 3, edge / 2 - 2, edge / 2 - 1}) {
        const std::u16string line(filler, u'x');
        WriteWholeFile(path, Utf16(u"\uFEFF" + line + u"\r\nz", big_endian));
        for (TextSharing sharing : kBothSharings) {
          SCOPED_TRACE(std::to_string(filler) + " units, " + (big_endian ? "BE, " : "LE, ") +
                       (sharing == TextSharing::kShareNone ? "ShareNone" : "ShareReadWrite"));
          TextFile file;
          ASSERT_TRUE(OpenTextFile(path, sharing, &file));
          EXPECT_EQ(ReadAllLines(&file), (std::vector<std::string>{std::string(filler, 'x'), "z"}));
          CloseFile(&file);
        }
      }
    }
  }
}

// Without a mark, each line on its own: one that is valid UTF-8 with a
// multi-byte sequence is read as UTF-8 under a single-byte code page that
// holds every character of that reading; every other line, and every line
// under 65001 or a double-byte code page, stays the bytes it is. In 866 the
// Cyrillic bytes of `тип` form valid UTF-8 (U+2A2F, which 866 lacks): the line
// must keep naming the file it names.
TEST(UnmarkedUtf8Test, ALineThatIsValidUtf8IsReadAsUtf8UnderASingleByteCodePage) {
  ScratchDir dir;
  const std::string path = dir.File("list.txt");
  const std::string utf8 = "caf\xC3\xA9.txt;caf\xC3\xA9.txt";  // café in UTF-8
  const std::string own = "caf\xE9.txt";                        // café in 1252
  const std::string lacking = "\xE4\xB8\x80.txt";              // a CJK character
  const std::string cyrillic = "\xE2\xA8\xAF.txt";             // тип in 866
  WriteWholeFile(path, utf8 + "\r\n" + own + "\r\nascii.txt\r\n" + lacking + "\r\n" + cyrillic +
                           "\r\n");
  const TextEncoding bytes = TextEncoding::kBytes, utf8_line = TextEncoding::kUtf8;
  const struct {
    const char16_t* code_page;
    std::vector<std::string> lines;
    std::vector<TextEncoding> encodings;
  } cases[] = {
      {u"1252", {own + ";" + own, own, "ascii.txt", lacking, cyrillic},
       {utf8_line, bytes, bytes, bytes, bytes}},
      {u"866", {utf8, own, "ascii.txt", lacking, cyrillic}, {bytes, bytes, bytes, bytes, bytes}},
      {u"65001", {utf8, own, "ascii.txt", lacking, cyrillic}, {bytes, bytes, bytes, bytes, bytes}},
      {u"936", {utf8, own, "ascii.txt", lacking, cyrillic}, {bytes, bytes, bytes, bytes, bytes}},
  };
  for (const auto& c : cases) {
    const std::u16string number = c.code_page;
    SCOPED_TRACE(std::string(number.begin(), number.end()));
    testing::ScopedEnvironment ansi(u"ZELTAR_ANSI_CP", number), oem(u"ZELTAR_OEM_CP", number);
    if (std::to_string(platform::CodePageNumber(ConversionCodePage())) !=
        std::string(number.begin(), number.end())) {
      // Windows has its own code pages; the POSIX backend may lack the table.
      std::printf("code page %s not in force here: case not run\n",
                  std::string(number.begin(), number.end()).c_str());
      continue;
    }
    TextFile file;
    ASSERT_TRUE(OpenTextFile(path, TextSharing::kShareNone, &file));
    std::vector<std::string> lines;
    std::vector<TextEncoding> encodings;
    while (!AtEndOfText(&file) && lines.size() < 10) {
      lines.push_back(ReadTextLine(&file));
      encodings.push_back(file.line_encoding);
      EXPECT_TRUE(file.unheld.empty()) << "line " << lines.size();
    }
    CloseFile(&file);
    EXPECT_EQ(file.encoding, TextEncoding::kBytes);
    EXPECT_EQ(encodings, c.encodings);
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
}  // namespace zeltar

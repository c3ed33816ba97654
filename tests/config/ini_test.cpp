// Tests of the INI line classifier and of GetIniValue over fixture files.
#include "config/ini.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/ini_line.h"
#include "platform/platform.h"
#include "support/counting_allocator.h"
#include "support/ini_fixture.h"
#include "support/scoped_state.h"
#include "support/test_support.h"
#include "text/conversion.h"

namespace zeltar {
namespace {

using testing::ReadWholeFile;
using testing::ScratchDir;
using testing::WriteWholeFile;

using testing::CrlfLines;

// `key_or_section` is one column because IniLine keeps both kinds of name in `name`. For kEmpty
// and kOther lines the rows expect both texts to be empty.
struct LineCase {
  const char* name;
  std::string line;
  IniLineKind kind;
  std::string key_or_section;
  std::string value;
};

// The rows fix the order of the rules: the comment is cut at the first ";" even inside quotes,
// then a leading "[" makes a header, then the first "=" makes a key. Only blanks are trimmed from
// names, so "\tArchive=x" has the key "\tArchive". Values are not trimmed: "Archive = x.tar "
// gives " x.tar ".
TEST(ClassifyIniLine, Kinds) {
  const std::vector<LineCase> cases = {
      {"empty", "", IniLineKind::kEmpty, "", ""},
      {"blanks only", "    ", IniLineKind::kEmpty, "", ""},
      {"comment only", "  ; [Tar] A=1", IniLineKind::kEmpty, "", ""},
      {"tab only is other", "\t", IniLineKind::kOther, "", ""},
      {"plain header", "[Tar]", IniLineKind::kSection, "Tar", ""},
      {"blanks and comment", "  [ Tar ]  ; settings", IniLineKind::kSection, "Tar", ""},
      {"no closing bracket", "[Tar", IniLineKind::kSection, "Tar", ""},
      {"no bracket, trailing blank", "[Tar  ", IniLineKind::kSection, "Tar", ""},
      {"text after bracket", "[Tar] more", IniLineKind::kSection, "Tar", ""},
      {"first bracket ends name", "[a]b]", IniLineKind::kSection, "a", ""},
      {"tab kept in name", "[\tTar ]", IniLineKind::kSection, "\tTar", ""},
      {"inner blank kept", "[T ar]", IniLineKind::kSection, "T ar", ""},
      {"header beats equals", "[a=b]", IniLineKind::kSection, "a=b", ""},
      {"empty header", "[]", IniLineKind::kSection, "", ""},
      {"key", "Archive=x.tar", IniLineKind::kKey, "Archive", "x.tar"},
      {"blanks around equals", "Archive = x.tar ", IniLineKind::kKey, "Archive", " x.tar "},
      {"blanks before equals", "Archive   =x.tar", IniLineKind::kKey, "Archive", "x.tar"},
      {"leading blanks", "   Archive=x", IniLineKind::kKey, "Archive", "x"},
      {"leading tab kept", "\tArchive=x", IniLineKind::kKey, "\tArchive", "x"},
      {"tab before equals kept", "Archive\t=x\t", IniLineKind::kKey, "Archive\t", "x\t"},
      {"first equals splits", "Chain=cmd /x=1", IniLineKind::kKey, "Chain", "cmd /x=1"},
      {"comment cuts value", "Archive=x.tar ; note", IniLineKind::kKey, "Archive", "x.tar "},
      {"comment inside quotes", "Archive=\"a;b\"", IniLineKind::kKey, "Archive", "\"a"},
      {"comment before equals", "A;=1", IniLineKind::kOther, "", ""},
      {"empty value", "A=", IniLineKind::kKey, "A", ""},
      {"empty key", "=v", IniLineKind::kKey, "", "v"},
      {"number sign is ordinary", "#A=1", IniLineKind::kKey, "#A", "1"},
      {"no equals", "just text", IniLineKind::kOther, "", ""},
      {"byte-order mark", "\xEF\xBB\xBF[Tar]", IniLineKind::kOther, "", ""},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    IniLine line = ClassifyIniLine(c.line);
    EXPECT_EQ(line.kind, c.kind);
    EXPECT_EQ(line.name, c.key_or_section);
    EXPECT_EQ(line.value, c.value);
  }
}

// An untouched value is written out in both columns, so a row with two equal texts means that
// nothing may be removed.
struct QuoteCase {
  std::string value;
  std::string expected;
};

// A pair goes only when the first and the last character are both quotes and are two different
// characters. A single quote therefore stays, and ""x"" loses one layer and becomes "x" with its
// inner quotes. A blank outside the quotes, before or behind, keeps them.
TEST(RemoveEnclosingQuotes, OnePairOnly) {
  const std::vector<QuoteCase> cases = {
      {"\"x.tar\"", "x.tar"}, {"\"\"", ""},
      {"\"", "\""},           {" \"x\"", " \"x\""},
      {"\"a\"b\"", "a\"b"},   {"\"\"x\"\"", "\"x\""},
      {"\"x\" ", "\"x\" "},   {"x\"", "x\""},
      {"\"x", "\"x"},         {"", ""},
      {"plain", "plain"},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(RemoveEnclosingQuotes(c.value), c.expected);
  }
}

// `windows_expected` has a default, so a row names it only where a lone line feed makes the
// platforms differ; the other rows hold everywhere.
struct LookupCase {
  const char* name;
  std::string bytes;  // the whole file
  std::string section;
  std::string key;
  std::string expected;
  // Where Windows differs (a lone LF is an ordinary byte there): its result.
  std::optional<std::string> windows_expected = std::nullopt;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of a dump
// of the struct's bytes.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

// Opens the file with no sharing at all: fails while any other handle is open.
bool CanOpenExclusively(const std::string& file) {
  platform::FileHandle handle;
  // Asking for no sharing is what makes the probe work: a handle that the lookup left open would
  // make this open fail with a sharing error.
  platform::Status status =
      platform::OpenFile(BytesToWide(file), platform::Access::kReadWrite, platform::Share::kNone,
                         platform::Disposition::kOpenExisting, &handle);
  // The probe's own handle has to be closed before returning, or the caller's next read of the
  // file would meet a file held without sharing. The call is made after a failed open too.
  platform::CloseFile(handle);
  return status.ok();
}

class GetIniValueTest : public ::testing::TestWithParam<LookupCase> {};

// Each case checks three things about one lookup: the value, that no handle stays open behind it,
// and that the file's bytes are untouched.
TEST_P(GetIniValueTest, FindsValueAndLeavesFileAlone) {
  const LookupCase& c = GetParam();
  ScratchDir dir;
  const std::string file = dir.File("test.ini");
  WriteWholeFile(file, c.bytes);

  // True only if the row has a Windows result and a lone line feed ends no line here, so the
  // dereference on the next line is reached only with a value present.
  const bool windows = c.windows_expected && !platform::LoneLineFeedEndsLine();
  EXPECT_EQ(GetIniValue(file, c.section, c.key), windows ? *c.windows_expected : c.expected);
  // This has to come after the lookup. Whatever GetIniValue keeps of a file for later calls, it
  // may not keep the file itself open.
  EXPECT_TRUE(CanOpenExclusively(file)) << "the lookup left the file open";
  EXPECT_EQ(ReadWholeFile(file), c.bytes);
}

// Two rows need tracing. Where only a carriage return ends lines, "[Tar]\nArchive=x.tar\n" is a
// single header line with text behind its bracket, so no key is found. "[Tar]\n\rA=1\n\r" splits
// there into "[Tar]\n" and "A=1\n", which gives "1\n". Elsewhere the same bytes give "1". A search
// ends at the next header even if it repeats the section's name, and at the first equal key even
// if its value is empty.
const LookupCase kLookupCases[] = {
    {"basic", CrlfLines({"[Tar]", "Archive=x.tar"}), "Tar", "Archive", "x.tar"},
    {"names trimmed and upper-cased", CrlfLines({"[Tar]", "Archive=x.tar"}), " tar ", "ARCHIVE ",
     "x.tar"},
    {"file names upper-cased too", CrlfLines({"[tAr]", "arCHive=x.tar"}), "TAR", "archive",
     "x.tar"},
    {"accented letters fold", CrlfLines({"[Men\x81]", "\x82s=1"}), "MEN\x9A", "\x90S", "1"},
    {"other high bytes do not fold", CrlfLines({"[\xE1x]", "A=1"}), "\xC1X", "A", ""},
    {"tab in requested name counts", CrlfLines({"[Tar]", "A=1"}), "\tTar", "A", ""},
    {"header with blanks and comment", CrlfLines({"  [ Tar ]  ; settings", "Archive=x"}), "Tar",
     "Archive", "x"},
    {"header without bracket", CrlfLines({"[Tar", "Archive=x"}), "Tar", "Archive", "x"},
    {"header with trailing text", CrlfLines({"[Tar] more", "Archive=x"}), "Tar", "Archive", "x"},
    {"inner blank in section counts", CrlfLines({"[T ar]", "A=1"}), "Tar", "A", ""},
    {"tab in front of key", CrlfLines({"[Tar]", "\tArchive=x.tar"}), "Tar", "Archive", ""},
    {"blanks in front of key", CrlfLines({"[Tar]", "   Archive=x.tar"}), "Tar", "Archive", "x.tar"},
    {"value blanks kept", CrlfLines({"[Tar]", "Archive = x.tar "}), "Tar", "Archive", " x.tar "},
    {"blanks before equals", CrlfLines({"[Tar]", "Archive   =x.tar"}), "Tar", "Archive", "x.tar"},
    {"comment after value", CrlfLines({"[Tar]", "Archive=x.tar ; note"}), "Tar", "Archive",
     "x.tar "},
    {"comment inside quotes", CrlfLines({"[Tar]", "Archive=\"a;b\""}), "Tar", "Archive", "\"a"},
    {"second equals in value", CrlfLines({"[Tar]", "Chain=cmd /x=1"}), "Tar", "Chain", "cmd /x=1"},
    {"quoted value", CrlfLines({"[Tar]", "Archive=\"x.tar\""}), "Tar", "Archive", "x.tar"},
    {"blank before quotes", CrlfLines({"[Tar]", "Archive= \"x\""}), "Tar", "Archive", " \"x\""},
    {"inner quote kept", CrlfLines({"[Tar]", "Archive=\"a\"b\""}), "Tar", "Archive", "a\"b"},
    {"pair of quotes only", CrlfLines({"[Tar]", "Archive=\"\""}), "Tar", "Archive", ""},
    {"single quote", CrlfLines({"[Tar]", "Archive=\""}), "Tar", "Archive", "\""},
    {"repeated section ends search", CrlfLines({"[Tar]", "A=1", "[Tar]", "B=2"}), "Tar", "B", ""},
    {"first of repeated sections", CrlfLines({"[Tar]", "A=1", "[Tar]", "A=2"}), "Tar", "A", "1"},
    {"next section ends search", CrlfLines({"[Tar]", "[Files]", "A=1"}), "Tar", "A", ""},
    {"later section found", CrlfLines({"[Files]", "A=1", "[Tar]", "A=2"}), "Tar", "A", "2"},
    {"keys before first header", CrlfLines({"A=1", "[Tar]"}), "Tar", "A", ""},
    {"first of two equal keys", CrlfLines({"[Tar]", "Chain=one", "chain=two"}), "Tar", "Chain",
     "one"},
    {"empty and other lines skipped", CrlfLines({"[Tar]", "", "   ", "junk", "; [x]", "A=1"}),
     "Tar", "A", "1"},
    {"number sign is ordinary", CrlfLines({"[Tar]", "#A=1"}), "Tar", "#A", "1"},
    {"empty value", CrlfLines({"[Tar]", "A=", "A=2"}), "Tar", "A", ""},
    {"missing section", CrlfLines({"[Tar]", "A=1"}), "Files", "A", ""},
    {"missing key", CrlfLines({"[Tar]", "A=1"}), "Tar", "B", ""},
    {"last line without terminator", "[Tar]\r\nA=1", "Tar", "A", "1"},
    {"carriage return alone ends lines", "[Tar]\rA=1\r", "Tar", "A", "1"},
    {"line feed alone", "[Tar]\nArchive=x.tar\n", "Tar", "Archive", "x.tar", ""},
    {"line feed then carriage return", "[Tar]\n\rA=1\n\r", "Tar", "A", "1", "1\n"},
    {"key behind end-of-file byte", CrlfLines({"[Tar]", "A=1", "\x1A", "B=2"}), "Tar", "B", ""},
    {"key before end-of-file byte", CrlfLines({"[Tar]", "A=1", "\x1A", "B=2"}), "Tar", "A", "1"},
    {"UTF-8 mark is no part of the first header", "\xEF\xBB\xBF" + CrlfLines({"[Tar]", "A=1"}),
     "Tar", "A", "1"},
    {"empty file", "", "Tar", "A", ""},
};

// The lambda supplies the test names, which GoogleTest allows to hold only letters, digits and
// underscores: "names trimmed and upper-cased" becomes "names_trimmed_and_upper_cased". Case names
// must stay different after this change, since duplicate test names are refused.
INSTANTIATE_TEST_SUITE_P(Cases, GetIniValueTest, ::testing::ValuesIn(kLookupCases),
                         [](const ::testing::TestParamInfo<LookupCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             // The cast is needed because isalnum is undefined for negative
                             // arguments, which a plain char can give for bytes above 0x7F.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// A control file saved by Notepad or PowerShell: UTF-8 or UTF-16 behind a
// byte-order mark, read in that encoding; a value with a character that the
// code page cannot hold reads as empty, one held gives the code page's bytes.
TEST(GetIniValue, FilesWithAByteOrderMark) {
  // Builds the file bytes unit by unit, so the result does not depend on the byte order of the
  // machine. For U+00E9 the high byte is 00 and the low byte E9: big-endian writes 00 E9,
  // little-endian E9 00.
  const auto utf16 = [](std::u16string_view text, bool big_endian) {
    std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t unit : text) {
      const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
      // Appending single characters keeps the zero high bytes of ASCII text, which a C string
      // would end at.
      bytes += big_endian ? high : low;
      bytes += big_endian ? low : high;
    }
    return bytes;
  };
  // The three keys cover three outcomes: Archive has characters the code page can hold, Chain has
  // U+4E00 in its value, and Send has U+4E00 only in its comment.
  const std::u16string text =
      u"[Tar]\r\nArchive=\u00E9t\u00E9.tar\r\nChain=run \u4E00\r\nSend=ftp ; \u4E00\r\n";
  // The UTF-8 row spells out the same text by hand, C3 A9 for U+00E9 and E4 B8 80 for U+4E00. A
  // change to `text` must be made there as well.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"UTF-8", "\xEF\xBB\xBF[Tar]\r\nArchive=\xC3\xA9t\xC3\xA9.tar\r\nChain=run \xE4\xB8\x80\r\n"
                "Send=ftp ; \xE4\xB8\x80\r\n"},
      {"UTF-16 LE", utf16(text, false)},
      {"UTF-16 BE", utf16(text, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string file = dir.File("ZELTAR.INI");
    WriteWholeFile(file, c.bytes);
    // The expected bytes come from WideToBytes and not from a literal, so they follow the code
    // page that the conversion uses.
    EXPECT_EQ(GetIniValue(file, "Tar", "Archive"), WideToBytes(u"\u00E9t\u00E9.tar"));
    // The whole value is dropped; neither the convertible part "run " nor a substitute character
    // comes back.
    EXPECT_EQ(GetIniValue(file, "Tar", "Chain"), "");
    EXPECT_EQ(GetIniValue(file, "Tar", "Send"), "ftp ");  // the comment alone lacks it
  }
}

// Under code page 949 the second bytes of two Hangul syllables are "a" and
// "A", and under 932 the second byte of katakana zo is "]": sections and keys
// are matched on characters, never with a second byte folded, and a "]" that
// is a second byte ends no section header.
TEST(GetIniValue, DoubleByteNamesMatchOnCharacters) {
  const std::string hangul_sections = "[\xB0\x61]\r\nK=lower\r\n[\xB0\x41]\r\nK=upper\r\n";
  const std::string hangul_keys = "[S]\r\n\xB0\x61=lower\r\n\xB0\x41=upper\r\n";
  const std::string katakana = "[\x83]x]\r\nK=zo\r\n";
  struct Case {
    std::uint32_t code_page;
    const std::string& bytes;
    std::string section, key, expected;
  } cases[] = {
      {949, hangul_sections, "\xB0\x41", "K", "upper"},
      {949, hangul_sections, "\xB0\x61", "K", "lower"},
      {949, hangul_keys, "s", "\xB0\x41", "upper"},
      {949, hangul_keys, "S", "\xB0\x61", "lower"},
      {932, katakana, "\x83]X", "K", "zo"},
      {932, katakana, "\x83", "K", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code_page) + ": [" + c.section + "] " + c.key);
    testing::ScopedCodePages pages(c.code_page);
    if (!pages.held()) {
      if (platform::BackendName() == "posix") ADD_FAILURE() << "code page refused";
      continue;  // Windows takes its code pages from the system
    }
    ScratchDir dir;
    const std::string file = dir.File("S.INI");
    WriteWholeFile(file, c.bytes);
    EXPECT_EQ(GetIniValue(file, c.section, c.key), c.expected);
  }
}

// Covers an empty name, a missing file, a directory and two names with wildcards. The lookup must
// report each through the status as well as return empty text.
TEST(GetIniValue, UnopenableFilesGiveEmptyText) {
  ScratchDir dir;
  // Both patterns below would match "a.ini", so a lookup that expanded wildcards would return "1"
  // and fail the test.
  WriteWholeFile(dir.File("a.ini"), CrlfLines({"[Tar]", "A=1"}));
  for (const std::string& name : {std::string(), dir.File("missing.ini"), dir.path().string(),
                                  dir.File("*.ini"), dir.File("?.ini")}) {
    SCOPED_TRACE(name);
    platform::Status why;
    EXPECT_EQ(GetIniValue(name, "Tar", "A", &why), "");
    EXPECT_FALSE(why.ok());
  }
  // A file that opens gives an ok status, whether or not the key is there.
  platform::Status why{platform::Error::kIo, 0};
  // The status starts out as kIo, so ok afterwards proves that the call stored a result. Since a
  // missing key also gives empty text, the status is what tells it from a file that did not open.
  EXPECT_EQ(GetIniValue(dir.File("a.ini"), "Tar", "B", &why), "");
  EXPECT_TRUE(why.ok());
}

// An empty answer says why it is empty, the same whether the file is small
// enough to be kept or is scanned for every lookup.
TEST(LookUpIniValue, SaysWhyTheValueIsEmpty) {
  const struct {
    const char* name;
    std::string bytes;
    IniFound found;
    std::string value;
  } cases[] = {
      {"value", CrlfLines({"[Tar]", "A=1"}), IniFound::kValue, "1"},
      {"empty value", CrlfLines({"[Tar]", "A=", "A=2"}), IniFound::kEmptyValue, ""},
      {"pair of quotes only", CrlfLines({"[Tar]", "A=\"\""}), IniFound::kEmptyValue, ""},
      {"misspelt key", CrlfLines({"[Tar]", "AA=1"}), IniFound::kNoKey, ""},
      {"key in a repeated section", CrlfLines({"[Tar]", "[Tar]", "A=1"}), IniFound::kNoKey, ""},
      {"misspelt section", CrlfLines({"[Tarr]", "A=1"}), IniFound::kNoSection, ""},
      {"key before the first header", CrlfLines({"A=1", "[Files]"}), IniFound::kNoSection, ""},
      {"character the code page lacks", "\xEF\xBB\xBF" + CrlfLines({"[Tar]", "A=\xE4\xB8\x80"}),
       IniFound::kNotInCodePage, ""},
  };
  // Past the size that is kept, the file is scanned for each lookup.
  const std::string padding = CrlfLines({"[Pad]", std::string(5 << 20, 'x')});
  for (const auto& c : cases) {
    for (const bool large : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (large ? ", scanned" : ", kept"));
      ScratchDir dir;
      const std::string file = dir.File("a.ini");
      WriteWholeFile(file, c.bytes + (large ? padding : std::string()));
      const IniValue value = LookUpIniValue(file, "Tar", "A");
      EXPECT_EQ(value.found, c.found);
      EXPECT_EQ(value.value, c.value);
      EXPECT_TRUE(value.status.ok());
    }
  }
  ScratchDir dir;
  const IniValue missing = LookUpIniValue(dir.File("missing.ini"), "Tar", "A");
  EXPECT_EQ(missing.found, IniFound::kFileNotRead);
  EXPECT_EQ(missing.status.error, platform::Error::kNotFound);
}

// The refusal must be reported as a sharing violation and must not be remembered: once the holder
// is closed, the same lookup succeeds.
TEST(GetIniValue, FileHeldWithoutSharingGivesEmptyText) {
  ScratchDir dir;
  const std::string file = dir.File("held.ini");
  WriteWholeFile(file, CrlfLines({"[Tar]", "A=1"}));
  platform::FileHandle holder;
  // An ASSERT, because without the holder in place the expectations below would say nothing about
  // sharing.
  ASSERT_TRUE(platform::OpenFile(BytesToWide(file), platform::Access::kRead, platform::Share::kNone,
                                 platform::Disposition::kOpenExisting, &holder)
                  .ok());
  platform::Status why;
  EXPECT_EQ(GetIniValue(file, "Tar", "A", &why), "");
  EXPECT_EQ(why.error, platform::Error::kSharingViolation);
  platform::CloseFile(holder);
  EXPECT_EQ(GetIniValue(file, "Tar", "A"), "1");
}

// On Windows an open succeeds only if its share mode allows the access that existing handles
// already have. The lookup must therefore allow writers, or this open read-write handle would make
// it fail.
TEST(GetIniValue, ReadsWhileAnotherHandleWrites) {
  ScratchDir dir;
  const std::string file = dir.File("shared.ini");
  WriteWholeFile(file, CrlfLines({"[Tar]", "A=1"}));
  platform::FileHandle writer;
  ASSERT_TRUE(platform::OpenFile(BytesToWide(file), platform::Access::kReadWrite,
                                 platform::Share::kReadWrite, platform::Disposition::kOpenExisting,
                                 &writer)
                  .ok());
  EXPECT_EQ(GetIniValue(file, "Tar", "A"), "1");
  platform::CloseFile(writer);
}

// Both contents have the same length, so a size check alone would miss the change. Unlike the
// KeptIniTest cases, this one does not set the modification time back.
TEST(GetIniValue, SeesChangesBetweenCalls) {
  ScratchDir dir;
  const std::string file = dir.File("change.ini");
  WriteWholeFile(file, CrlfLines({"[Tar]", "A=1"}));
  EXPECT_EQ(GetIniValue(file, "Tar", "A"), "1");
  WriteWholeFile(file, CrlfLines({"[Tar]", "A=2"}));
  EXPECT_EQ(GetIniValue(file, "Tar", "A"), "2");
}

// What an earlier lookup read of a file may be used again only while the file
// is provably the same: every change below keeps the length and the
// modification time, so only the file's identity, its change time or the
// change count can tell it.
struct OutsideChange {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything; the file and
  // the scratch directory come in as arguments.
  void (*apply)(const std::string& file, const ScratchDir& dir);
};

// Taking a single character keeps the files built here equally long, which the tests of kept
// contents depend on.
std::string ValueFile(char value) { return CrlfLines({"[Tar]", std::string("A=") + value}); }

// Writes `bytes` over the start of the file without truncating it, then sets
// its modification time back to what it was.
void OverwriteKeepingTime(const std::string& file, std::string_view bytes) {
  // Must be read before the write, which moves the time.
  const auto time = std::filesystem::last_write_time(file);
  {
    // Opening with in and out together keeps the existing contents and requires the file to exist;
    // out alone would truncate it.
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Comes after the inner block because closing the stream flushes it, and that write would give
  // the file a new modification time again.
  std::filesystem::last_write_time(file, time);
}

// The changes leave different traces. Writing in place keeps the file's identity, while a rename
// puts another file under the name. A file that is deleted and made again may be given the old
// one's identity by the file system, so identity alone is not enough.
const OutsideChange kOutsideChanges[] = {
    {"written in place", [](const std::string& file, const ScratchDir&) {
       OverwriteKeepingTime(file, ValueFile('2'));
     }},
    {"truncated and written again", [](const std::string& file, const ScratchDir&) {
       const auto time = std::filesystem::last_write_time(file);
       WriteWholeFile(file, ValueFile('2'));
       std::filesystem::last_write_time(file, time);
     }},
    {"replaced by another file", [](const std::string& file, const ScratchDir& dir) {
       const std::string other = dir.File("other.ini");
       WriteWholeFile(other, ValueFile('2'));
       // The time can be set before the rename because a moved file keeps its modification time.
       std::filesystem::last_write_time(other, std::filesystem::last_write_time(file));
       // Replaces the existing target, so the name points to the new contents without any write to
       // the old file.
       std::filesystem::rename(other, file);
     }},
    {"deleted and made again", [](const std::string& file, const ScratchDir&) {
       // Has to be saved before the removal, after which there is no file left to ask.
       const auto time = std::filesystem::last_write_time(file);
       std::filesystem::remove(file);
       WriteWholeFile(file, ValueFile('2'));
       std::filesystem::last_write_time(file, time);
     }},
};

void PrintTo(const OutsideChange& c, std::ostream* os) { *os << c.name; }

class KeptIniTest : public ::testing::TestWithParam<OutsideChange> {};

// Two lookups fill and use what is kept, the change is applied behind the code's back, and two
// more lookups must give the new value.
TEST_P(KeptIniTest, EveryLookupGivesWhatANewReadGives) {
  ScratchDir dir;
  const std::string file = dir.File("kept.ini");
  WriteWholeFile(file, ValueFile('1'));
  ASSERT_EQ(GetIniValue(file, "Tar", "A"), "1");
  ASSERT_EQ(GetIniValue(file, "Tar", "A"), "1");  // now from what was kept
  GetParam().apply(file, dir);
  // Proves that the change reached the file, so that a "1" below can only come from an outdated
  // kept copy.
  ASSERT_EQ(ReadWholeFile(file), ValueFile('2'));
  EXPECT_EQ(GetIniValue(file, "Tar", "A"), "2");
  // The repeat checks that the newly read contents have replaced the old ones for later calls too.
  EXPECT_EQ(GetIniValue(file, "Tar", "A"), "2");
}

INSTANTIATE_TEST_SUITE_P(Changes, KeptIniTest, ::testing::ValuesIn(kOutsideChanges),
                         [](const ::testing::TestParamInfo<OutsideChange>& info) {
                           // The same naming rule as for the lookup cases: "written in place"
                           // becomes "written_in_place".
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

TEST(KeptIni, TwoFilesOfOneLengthAndTimeAreToldApart) {
  ScratchDir dir;
  const std::string a = dir.File("a.ini");
  const std::string b = dir.File("b.ini");
  WriteWholeFile(a, ValueFile('1'));
  WriteWholeFile(b, ValueFile('2'));
  // With equal lengths and equal times, only the identity of the files, their change data or their
  // names are left to separate them.
  std::filesystem::last_write_time(b, std::filesystem::last_write_time(a));
  // Asking twice per file in each round covers both a lookup right after the other file and a
  // repeat on the same one, so neither file's contents may answer for the other.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(GetIniValue(a, "Tar", "A"), "1");
    EXPECT_EQ(GetIniValue(a, "Tar", "A"), "1");
    EXPECT_EQ(GetIniValue(b, "Tar", "A"), "2");
    EXPECT_EQ(GetIniValue(b, "Tar", "A"), "2");
  }
}

// Reaches CountReads through the hook's untyped context pointer, so it must outlive the hook.
struct ReadCount {
  int reads = 0;
};

// Counts reads and no other operation, so a lookup may still open the file or query its state to
// see whether it changed. The empty Fault lets the operation go ahead.
platform::Fault CountReads(platform::SysOp op, platform::FileHandle, void* context) {
  if (op == platform::SysOp::kRead) ++static_cast<ReadCount*>(context)->reads;
  return {};
}

// A control file's 5000 names: every key found as a scan finds it, and while
// the file stays as it is, no lookup after the first reads it again.
TEST(KeptIni, UnchangedFileIsReadOnce) {
  ScratchDir dir;
  const std::string file = dir.File("many.ini");
  std::string bytes = CrlfLines({"[Tar]", "Archive=x.tar", "[Files]"});
  for (int n = 1; n <= 5000; ++n) bytes += std::to_string(n) + "=name" + std::to_string(n) + "\r\n";
  bytes += CrlfLines({"3=later", "[Files]", "5001=hidden", "[Tar]", "Chain=c"});
  WriteWholeFile(file, bytes);
  // Written a second before the lookups: its stamps prove any later change.
  testing::FakeStampClock clock(1);
  clock.Advance(testing::FakeStampClock::kSecond);

  ReadCount count;
  testing::ScopedFaultHook fault_hook(CountReads, &count);
  EXPECT_EQ(GetIniValue(file, "Tar", "Archive"), "x.tar");
  const int first_reads = count.reads;
  for (int n = 1; n <= 5000; ++n) {
    ASSERT_EQ(GetIniValue(file, "files", std::to_string(n)), "name" + std::to_string(n)) << n;
  }
  EXPECT_EQ(GetIniValue(file, "Files", "5001"), "");
  EXPECT_EQ(GetIniValue(file, "Tar", "Chain"), "");
  EXPECT_EQ(GetIniValue(file, "Tar", "Archive"), "x.tar");
  const int later_reads = count.reads - first_reads;
  fault_hook.Clear();
  EXPECT_GT(first_reads, 0);
  EXPECT_EQ(later_reads, 0);
}

// A lookup in a kept index allocates the value it gives and nothing else:
// the file's name converted into memory kept from open to open, each line
// read into the last one's memory and taken apart as views of it.
TEST(KeptIni, ALookupAllocatesOnlyItsValue) {
  ScratchDir dir;
  const std::string file = dir.File("names.ini");
  std::string bytes = CrlfLines({"[Files]"});
  std::vector<std::string> names;
  for (int n = 1; n <= 20; ++n) {
    names.push_back("folder/subfolder/name-" + std::to_string(n) + ".txt");
    bytes += std::to_string(n) + "=" + names.back() + "\r\n";
  }
  WriteWholeFile(file, bytes);
  testing::FakeStampClock clock(1);
  clock.Advance(testing::FakeStampClock::kSecond);
  ASSERT_EQ(GetIniValue(file, "Files", "1"), names[0]);
  for (int n = 2; n <= 20; ++n) {
    const std::string key = std::to_string(n);
    std::string value;
    const std::size_t allocations =
        testing::AllocationsBy([&] { value = GetIniValue(file, "Files", key); });
    EXPECT_EQ(value, names[n - 1]);
    EXPECT_LE(allocations, 1u) << n;
  }
}

// The proof at and around the moment the file's stamps can show a change:
// a grain of its file system's stamps and a clock tick after its times. Until
// then a change may keep every stamp as it is (the fake clock keeps the times
// of a change the test does not stamp), so a lookup reads the file anew; from
// then on what was read is kept, and a change stamped later is seen.
struct GrainCase {
  const char* label;
  std::int64_t grain;
  bool network;
};

TEST(KeptIni, KeptOnlyWhereTheStampsShowEveryLaterChange) {
  const std::int64_t tick = testing::FakeStampClock::Tick();
  const GrainCase cases[] = {
      {"fine stamps", 1, false},
      {"exFAT", 10000000, false},
      {"ext4 with 128-byte inodes", 1000000000, false},
      {"FAT", 2000000000, false},
      {"network", 1, true},
  };
  for (const GrainCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    const std::string file = dir.File("kept.ini");
    WriteWholeFile(file, ValueFile('1'));
    testing::FakeStampClock clock(c.grain, c.network);
    clock.StampChangesNow();

    // Just within the grain and tick: every lookup reads the file as it is.
    clock.SetAfterTimes(c.grain + tick - 1);
    ASSERT_EQ(GetIniValue(file, "Tar", "A"), "1");
    OverwriteKeepingTime(file, ValueFile('2'));
    EXPECT_EQ(GetIniValue(file, "Tar", "A"), "2");

    // A grain and a tick on: kept, read no more while nothing changes.
    clock.SetAfterTimes(c.grain + tick);
    ASSERT_EQ(GetIniValue(file, "Tar", "A"), "2");
    ReadCount count;
    testing::ScopedFaultHook fault_hook(CountReads, &count);
    EXPECT_EQ(GetIniValue(file, "Tar", "A"), "2");
    fault_hook.Clear();
    EXPECT_EQ(count.reads > 0, c.network) << "only a network file system's stamps prove nothing";

    // A change after that gets times of its own, and is seen.
    clock.StampChangesNow();
    OverwriteKeepingTime(file, ValueFile('3'));
    EXPECT_EQ(GetIniValue(file, "Tar", "A"), "3");
  }
}

TEST(KeptIni, ReadRefusedMidwayIsNotKept) {
  ScratchDir dir;
  const std::string file = dir.File("refused.ini");
  std::string bytes = CrlfLines({"[Tar]", "A=1"});
  // One long blank line moves B so far back that the first read does not reach it; the test
  // depends on a single read being shorter than this.
  bytes += std::string(100000, ' ') + "\r\n";
  bytes += CrlfLines({"B=2"});
  WriteWholeFile(file, bytes);
  struct Refuse {
    int reads = 0;
  } refuse;
  testing::ScopedFaultHook fault_hook(
      [](platform::SysOp op, platform::FileHandle, void* context) -> platform::Fault {
        // The count goes up only for reads, since && stops at other operations. The first read
        // passes, and the second and later ones fail with kIo.
        if (op == platform::SysOp::kRead && ++static_cast<Refuse*>(context)->reads > 1) {
          return platform::Status{platform::Error::kIo, 5};
        }
        return {};
      },
      &refuse);
  EXPECT_EQ(GetIniValue(file, "Tar", "A"), "1");  // before the refusal
  // Gives the next lookup one successful read again; otherwise its very first read would be
  // refused and the case would be a different one.
  refuse.reads = 0;
  EXPECT_EQ(GetIniValue(file, "Tar", "B"), "");  // behind it: the text ended there
  fault_hook.Clear();
  // The file itself has not changed, so a shortened text kept from the refused lookups would still
  // answer "" here.
  EXPECT_EQ(GetIniValue(file, "Tar", "B"), "2");
}

}  // namespace
}  // namespace zeltar

// Tests of the INI line classifier and of GetIniValue over fixture files.
#include "config/ini.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/ini_line.h"
#include "platform/platform.h"
#include "support/ini_fixture.h"
#include "support/test_support.h"
#include "text/conversion.h"

namespace zeltar {
namespace {

using testing::ReadWholeFile;
using testing::ScratchDir;
using testing::WriteWholeFile;

using testing::CrlfLines;

struct LineCase {
  const char* name;
  std::string line;
  IniLineKind kind;
  std::string key_or_section;
  std::string value;
};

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

struct QuoteCase {
  std::string value;
  std::string expected;
};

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

struct LookupCase {
  const char* name;
  std::string bytes;  // the whole file
  std::string section;
  std::string key;
  std::string expected;
  // Where Windows differs (a lone LF is an ordinary byte there): its result.
  std::optional<std::string> windows_expected = std::nullopt;
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

// Opens the file with no sharing at all: fails while any other handle is open.
bool CanOpenExclusively(const std::string& file) {
  platform::FileHandle handle;
  platform::Status status =
      platform::OpenFile(BytesToWide(file), platform::Access::kReadWrite, platform::Share::kNone,
                         platform::Disposition::kOpenExisting, &handle);
  platform::CloseFile(handle);
  return status.ok();
}

class GetIniValueTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(GetIniValueTest, FindsValueAndLeavesFileAlone) {
  const LookupCase& c = GetParam();
  ScratchDir dir;
  const std::string file = dir.File("test.ini");
  WriteWholeFile(file, c.bytes);

  const bool windows = c.windows_expected && !platform::LoneLineFeedEndsLine();
  EXPECT_EQ(GetIniValue(file, c.section, c.key), windows ? *c.windows_expected : c.expected);
  EXPECT_TRUE(CanOpenExclusively(file)) << "the lookup left the file open";
  EXPECT_EQ(ReadWholeFile(file), c.bytes);
}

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
    {"byte-order mark hides first header", "\xEF\xBB\xBF" + CrlfLines({"[Tar]", "A=1"}), "Tar", "A",
     ""},
    {"empty file", "", "Tar", "A", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, GetIniValueTest, ::testing::ValuesIn(kLookupCases),
                         [](const ::testing::TestParamInfo<LookupCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

TEST(GetIniValue, UnopenableFilesGiveEmptyText) {
  ScratchDir dir;
  WriteWholeFile(dir.File("a.ini"), CrlfLines({"[Tar]", "A=1"}));
  for (const std::string& name : {std::string(), dir.File("missing.ini"), dir.path().string(),
                                  dir.File("*.ini"), dir.File("?.ini")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(GetIniValue(name, "Tar", "A"), "");
  }
}

TEST(GetIniValue, FileHeldWithoutSharingGivesEmptyText) {
  ScratchDir dir;
  const std::string file = dir.File("held.ini");
  WriteWholeFile(file, CrlfLines({"[Tar]", "A=1"}));
  platform::FileHandle holder;
  ASSERT_TRUE(platform::OpenFile(BytesToWide(file), platform::Access::kRead, platform::Share::kNone,
                                 platform::Disposition::kOpenExisting, &holder)
                  .ok());
  EXPECT_EQ(GetIniValue(file, "Tar", "A"), "");
  platform::CloseFile(holder);
  EXPECT_EQ(GetIniValue(file, "Tar", "A"), "1");
}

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

TEST(GetIniValue, SeesChangesBetweenCalls) {
  ScratchDir dir;
  const std::string file = dir.File("change.ini");
  WriteWholeFile(file, CrlfLines({"[Tar]", "A=1"}));
  EXPECT_EQ(GetIniValue(file, "Tar", "A"), "1");
  WriteWholeFile(file, CrlfLines({"[Tar]", "A=2"}));
  EXPECT_EQ(GetIniValue(file, "Tar", "A"), "2");
}

}  // namespace
}  // namespace zeltar

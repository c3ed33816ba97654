// Tests of the session context loader under a controlled environment and fixture files.
#include "config/session.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "support/ini_fixture.h"
#include "support/scoped_state.h"
#include "support/test_support.h"
#include "text/conversion.h"

namespace zeltar {
namespace {

using testing::CrlfLines;
using testing::ScratchDir;
using testing::WriteWholeFile;

// A variable that the loader comes to read belongs in this list too, or its value on the machine
// running the tests would leak into the results. The size must match the names: a larger one would
// compile and leave empty names at the end.
constexpr std::array<std::string_view, 8> kSessionVariables = {
    "ZELROOT",         "ZELEXE",      "ZELTMP", "TERM",
    "HTTP_USER_AGENT", "HTTP_ACCEPT", "WINDIR", "SYSTEMROOT"};

// Widens char by char, which is right for bytes below 0x80 alone. Tests that need other characters
// pass a u"" literal straight to SetEnvironmentValue.
std::u16string Ascii(std::string_view text) { return std::u16string(text.begin(), text.end()); }

// Every test starts with the session variables unset and a fresh, empty current
// directory (where the bare "Sessio.ini" and "Quil.ini" are looked up); both are
// restored afterwards.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : saved_cwd_(std::filesystem::current_path()) {
    for (std::string_view name : kSessionVariables) {
      saved_env_.push_back(std::make_unique<testing::ScopedEnvironment>(Ascii(name), std::nullopt));
    }
    std::filesystem::current_path(cwd_.path());
  }
  ~SessionTest() override {
    // This body runs before the members are destroyed, so the process has already left the
    // directory of cwd_ when cwd_ goes. Windows refuses to delete a directory that is some
    // process's current one.
    std::filesystem::current_path(saved_cwd_);
  }

  // An empty value goes in as an empty value and not as a removal; the cases that tell "" from an
  // unset variable depend on this.
  static void Set(std::string_view name, std::string_view value) {
    platform::SetEnvironmentValue(Ascii(name), Ascii(value));
  }
  static void Unset(std::string_view name) {
    platform::SetEnvironmentValue(Ascii(name), u"", true);
  }

  // A directory under the work area, as a prefix that ends in the
  // separator the session loader adds.
  std::string DirPrefix(std::string_view name) const {
    std::filesystem::create_directories(work_.path() / name);
    return work_.File(name) + platform::PrefixSeparator();
  }

  // Fills a new record on each call, so a test may change the environment or the files and load
  // again. LoadSessionContext would keep the result of its first call.
  static SessionContext Load() {
    SessionContext context;
    LoadSessionContextInto(&context);
    return context;
  }

  ScratchDir cwd_;
  ScratchDir work_;

 private:
  std::filesystem::path saved_cwd_;
  std::vector<std::unique_ptr<testing::ScopedEnvironment>> saved_env_;  // each unset until the end
};

// The two expected directories are written with "$" for the separator and go through Separated
// before they are compared.
struct DirCase {
  const char* zeltmp;  // nullptr: unset
  const char* term;
  std::string temp_dir;
  std::string terminal_dir;
};

// `text` with each "$" replaced by the separator the loader adds: "\" on
// Windows, "/" on POSIX.
std::string Separated(std::string text) {
  for (char& c : text) {
    if (c == '$') c = platform::PrefixSeparator();
  }
  return text;
}

// A directory value gets a separator unless it is empty or already ends in ":" or "\"; a trailing
// blank is an ordinary last character, so "F:\TMP " becomes "F:\TMP $". With ZELTMP unset, TERM
// supplies both directories: "E:\T" gives "E:\T$" twice. The current directory holds no session
// file here, so nothing ranks between the two variables.
TEST_F(SessionTest, SeparatorRuleAndFallbacks) {
  // A value ending in "/" is a prefix already on POSIX; Windows adds its "\".
  const bool posix = platform::BackendName() == "posix";
  const std::vector<DirCase> cases = {
      {"F:\\TMP", nullptr, "F:\\TMP$", ""},
      {"F:", nullptr, "F:", ""},
      {"F:\\TMP\\", nullptr, "F:\\TMP\\", ""},
      {"F:/TMP/", nullptr, posix ? "F:/TMP/" : "F:/TMP/\\", ""},
      {"/srv/suite/tmp/T01", nullptr, "/srv/suite/tmp/T01$", ""},
      {"F:\\TMP ", nullptr, "F:\\TMP $", ""},
      {nullptr, nullptr, "", ""},
      {"", nullptr, "", ""},
      {"F:\\TMP", "E:\\T", "F:\\TMP$", "E:\\T$"},
      {nullptr, "E:\\T", "E:\\T$", "E:\\T$"},
      {nullptr, "E:", "E:", "E:"},
      {"F:", "E:/T/", "F:", posix ? "E:/T/" : "E:/T/\\"},
      {nullptr, "/srv/T02", "/srv/T02$", "/srv/T02$"},
  };
  for (const DirCase& c : cases) {
    SCOPED_TRACE(std::string("ZELTMP=") + (c.zeltmp ? c.zeltmp : "(unset)") +
                 " TERM=" + (c.term ? c.term : "(unset)"));
    // Both variables are set or removed in every round, because the values of the round before are
    // still in the environment.
    c.zeltmp ? Set("ZELTMP", c.zeltmp) : Unset("ZELTMP");
    c.term ? Set("TERM", c.term) : Unset("TERM");
    SessionContext s = Load();
    EXPECT_EQ(s.temp_dir, Separated(c.temp_dir));
    EXPECT_EQ(s.terminal_dir, Separated(c.terminal_dir));
    // ZELTMP when set and not empty, else TERM here (no session file).
    const bool zeltmp = c.zeltmp != nullptr && *c.zeltmp != '\0';
    EXPECT_EQ(s.temp_dir_source, zeltmp                 ? TempDirSource::kZeltmp
                                 : c.temp_dir.empty() ? TempDirSource::kNone
                                                      : TempDirSource::kTerm);
  }
}

// Unlike the temporary and terminal directories, these two get no separator and keep their blanks.
TEST_F(SessionTest, RootAndProgramDirectoriesAsSet) {
  Set("ZELROOT", "F:\\S");
  Set("ZELEXE", " F:/E ");
  SessionContext s = Load();
  EXPECT_EQ(s.root_dir, "F:\\S");
  EXPECT_EQ(s.exe_dir, " F:/E ");
}

TEST_F(SessionTest, EnvironmentValuesUseOemCodePage) {
  // U+00E9 is 0x82 in code page 437 and 0xE9 in 1252.
  platform::SetEnvironmentValue(u"ZELTMP", u"\u00e9");
  SessionContext s = Load();
  // Checked before the bytes, since the 0x82 below is right for an OEM code page and an ANSI one
  // would give 0xE9.
  EXPECT_EQ(ConversionCodePage(), platform::CodePage::kOem);
  EXPECT_EQ(s.temp_dir, Separated("\x82$"));
}

// Under code page 932 the kanji for "table" ends in the byte of "\\": the
// separator rule looks at the last character, so the directory gets its
// separator and its control file is not the sibling "<kanji>ZELTAR.INI".
TEST_F(SessionTest, SeparatorRuleOnDoubleByteCharacters) {
  testing::ScopedCodePages pages(932);
  // The POSIX backend is expected to accept any code page the test asks for, so a refusal there is
  // a failure. On Windows the page depends on the system, and the test can merely be skipped.
  if (!pages.held()) {
    if (platform::BackendName() == "posix") FAIL() << "code page 932 refused";
    GTEST_SKIP() << "the system's code page is not 932";
  }
  // In code page 932 U+30BD is the pair 0x83 0x5C, one character whose second byte equals a
  // backslash, so a separator is still added. In the last case another 0x5C follows that pair and
  // is a character by itself, so nothing is added.
  const struct {
    const char16_t* zeltmp;
    std::string temp_dir;
  } cases[] = {
      {u"C:\\t\\j\\\u8868", "C:\\t\\j\\\x95\\$"},  // kanji for table
      {u"C:\\t\\\u30BD", "C:\\t\\\x83\\$"},            // katakana so
      {u"C:\\t\\\u30BD\\", "C:\\t\\\x83\\\\"},      // a backslash of its own
  };
  for (const auto& c : cases) {
    platform::SetEnvironmentValue(u"ZELTMP", c.zeltmp);
    EXPECT_EQ(Load().temp_dir, Separated(c.temp_dir));
  }
}

// Without ZELTMP the chain runs from the bare "Sessio.ini" to its Dir, which becomes the terminal
// directory and, for want of anything better, the temporary one; "QuilTerm.ini" is then read from
// there. The decoy shows that the session file is not looked up again in the directory found.
TEST_F(SessionTest, SessionFileFromCurrentDirectoryWithoutZeltmp) {
  const std::string terminal = DirPrefix("T01");
  // The separator is one character. It is cut off here so that the loader has to put it back for
  // the comparisons with terminal to hold.
  const std::string terminal_bare = terminal.substr(0, terminal.size() - 1);
  WriteWholeFile(cwd_.File("Sessio.ini"),
                 CrlfLines({"[Menu]", "Titol=FromCwd", "[Terminal]", "Dir=" + terminal_bare}));
  WriteWholeFile(work_.File("T01/Sessio.ini"), CrlfLines({"[Menu]", "Titol=Decoy"}));
  WriteWholeFile(work_.File("T01/QuilTerm.ini"), CrlfLines({"[Sistema]", "Sortida=FromTerminal"}));
  Set("TERM", "E:\\IGNORED");

  SessionContext s = Load();
  EXPECT_EQ(s.titol, " FromCwd ");
  EXPECT_EQ(s.terminal_dir, terminal);
  EXPECT_EQ(s.temp_dir, terminal);
  EXPECT_EQ(s.temp_dir_source, TempDirSource::kSessionFile);
  EXPECT_EQ(s.sortida, "FromTerminal");
}

// With ZELTMP set, both files come from its directory. Dir in the session file changes
// terminal_dir alone: "QuilTerm.ini" is still read from the temporary directory, as the value of
// Sortida shows.
TEST_F(SessionTest, SessionAndTerminalFilesFromZeltmp) {
  const std::string temp = DirPrefix("TMP");
  const std::string terminal = DirPrefix("TERM");
  WriteWholeFile(work_.File("TMP/Sessio.ini"),
                 CrlfLines({"[Terminal]", "Dir=D:\\T01", "[Menu]", "Titol=FromTemp"}));
  WriteWholeFile(work_.File("TMP/QuilTerm.ini"), CrlfLines({"[Sistema]", "Sortida=FromTemp"}));
  WriteWholeFile(cwd_.File("Sessio.ini"), CrlfLines({"[Menu]", "Titol=Decoy"}));
  Set("ZELTMP", temp);
  Set("TERM", terminal);

  SessionContext s = Load();
  EXPECT_EQ(s.titol, " FromTemp ");
  EXPECT_EQ(s.terminal_dir, Separated("D:\\T01$"));  // the session file wins over TERM
  EXPECT_EQ(s.temp_dir, temp);
  EXPECT_EQ(s.temp_dir_source, TempDirSource::kZeltmp);
  EXPECT_EQ(s.sortida, "FromTemp");
}

TEST_F(SessionTest, MenuSettingsAndLetters) {
  const std::string temp = DirPrefix("TMP");
  WriteWholeFile(work_.File("TMP/Sessio.ini"),
                 CrlfLines({"[Menu]", "Titol=Main", "NomMenu= Nom ", "Menu=\"M 1\"",
                            "ChnMenu=C.MNU", "Operador=Op"}));
  Set("ZELTMP", temp);
  SessionContext s = Load();
  // The title is framed by one blank on each side, while the other values come as the file gives
  // them, less one pair of enclosing quotes. An empty title therefore loads as two blanks, as
  // checked further down.
  EXPECT_EQ(s.titol, " Main ");
  EXPECT_EQ(s.nom_menu, " Nom ");
  EXPECT_EQ(s.menu, "M 1");
  EXPECT_EQ(s.chn_menu, "C.MNU");
  EXPECT_EQ(s.operador, "Op");
  EXPECT_EQ(s.primary_letter, "E");
  EXPECT_EQ(s.active_letter, "E");
  EXPECT_EQ(s.secondary_letter, "");

  // The current directory is empty, so this second load finds no session file at all.
  Unset("ZELTMP");
  s = Load();
  EXPECT_EQ(s.titol, "  ");
  EXPECT_EQ(s.nom_menu, "");
  EXPECT_EQ(s.operador, "");
}

TEST_F(SessionTest, ZelTipOperReadAsNumber) {
  const std::string temp = DirPrefix("TMP");
  Set("ZELTMP", temp);
  const std::vector<std::pair<std::optional<std::string>, std::int16_t>> cases = {
      {std::nullopt, 0}, {"40000", -32768},  {"12abc", 12},      {"-3", -3},
      {"2.5", 2},        {"3.5", 4},         {"32767", 32767},   {"32767.6", -32768},
      {"32768", -32768}, {"-32768", -32768}, {"-32769", -32768}, {" \t7", 7},
      {"&HFFFF", -1},    {"abc", 0},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("(missing)"));
    WriteWholeFile(work_.File("TMP/Sessio.ini"),
                   value ? CrlfLines({"[Menu]", "ZelTipOper=" + *value}) : CrlfLines({"[Menu]"}));
    EXPECT_EQ(Load().zel_tip_oper, expected);
  }
}

using ColourTable = std::array<std::array<std::int16_t, 2>, 5>;

// Copies the table into a std::array, so that one EXPECT_EQ compares all ten numbers.
ColourTable TableOf(const SessionContext& s) {
  ColourTable table;
  for (int r = 0; r < 5; ++r) {
    for (int c = 0; c < 2; ++c) table[r][c] = s.colour_table[r][c];
  }
  return table;
}

// Expected whenever the chosen colour key yields no text; a string of blanks is text and gives
// zeros instead.
const ColourTable kDefaultColours = {{{15, 0}, {7, 0}, {0, 7}, {0, 7}, {0, 7}}};

// Seleccio is turned into a number and the key name is built from that number, so "  3" selects
// "Col3" and never "Col 3". Halves round to even: 2.5 selects Col2 and 3.5 selects Col4. Here a
// large number does wrap at 16 bits: 65537 - 65536 = 1 selects Col1. A missing or unreadable
// selection counts as 0.
TEST_F(SessionTest, ColourKeyFromSelection) {
  const std::string temp = DirPrefix("TMP");
  Set("ZELTMP", temp);
  // Each colour key holds its own number in row 0, column 0.
  const std::vector<std::pair<std::optional<std::string>, std::int16_t>> cases = {
      {std::nullopt, 10}, {"3", 13},    {"-1", 19},  {"2.5", 12}, {"3.5", 14},
      {"65537", 11},      {"4abc", 14}, {"  3", 13}, {"x", 10},
  };
  for (const auto& [selection, first] : cases) {
    SCOPED_TRACE(selection.value_or("(missing)"));
    std::string bytes = CrlfLines({"[Pantalla]", "Col0=10", "Col1=11", "Col2=12", "Col3=13",
                                   "Col4=14", "Col-1=19", "Col 3=99"});
    if (selection) bytes += CrlfLines({"Seleccio=" + *selection});
    WriteWholeFile(work_.File("TMP/QuilTerm.ini"), bytes);
    // The two digits of a colour key fill one cell, and the cells the string does not reach are
    // zero, not the defaults.
    ColourTable expected = {};
    expected[0][0] = first;
    EXPECT_EQ(TableOf(Load()), expected);
  }
  // A selection without a key of its own gives the default colours; it does not fall back to Col0.
  WriteWholeFile(work_.File("TMP/QuilTerm.ini"),
                 CrlfLines({"[Pantalla]", "Seleccio=7", "Col0=10"}));
  EXPECT_EQ(TableOf(Load()), kDefaultColours);
}

// The string is cut into fields of two characters that fill the table row by row. "1500073" splits
// into 15, 00, 07 and a last short field 3, giving {15, 0}, {7, 3}. In "-1-2 3x4" the fields are
// "-1", "-2", " 3" and "x4", and the last reads as 0. An eleventh field has no cell and is
// dropped.
TEST_F(SessionTest, ColourStringIntoTable) {
  const std::string temp = DirPrefix("TMP");
  Set("ZELTMP", temp);
  const std::vector<std::pair<std::optional<std::string>, ColourTable>> cases = {
      {std::nullopt, kDefaultColours},
      {"1500", {{{15, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}}},
      {"    ", {}},
      {"01020304050607080910", {{{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}}}},
      {"0102030405060708091099", {{{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}}}},
      {"1500073", {{{15, 0}, {7, 3}, {0, 0}, {0, 0}, {0, 0}}}},
      {"-1-2 3x4", {{{-1, -2}, {3, 0}, {0, 0}, {0, 0}, {0, 0}}}},
  };
  for (const auto& [colours, expected] : cases) {
    SCOPED_TRACE(colours.value_or("(missing)"));
    WriteWholeFile(
        work_.File("TMP/QuilTerm.ini"),
        colours ? CrlfLines({"[Pantalla]", "Col0=" + *colours}) : CrlfLines({"[Pantalla]"}));
    EXPECT_EQ(TableOf(Load()), expected);
  }
}

TEST_F(SessionTest, SystemSettings) {
  const std::string temp = DirPrefix("TMP");
  Set("ZELTMP", temp);
  WriteWholeFile(work_.File("TMP/QuilTerm.ini"),
                 CrlfLines({"[Sistema]", "Data=12345678", "Sortida= LPT1 "}));
  SessionContext s = Load();
  // Each pair of digits becomes one byte, its number plus 128: 12 gives 140 (0x8C), 34 gives 162
  // (0xA2), 56 gives 184 (0xB8) and 78 gives 206 (0xCE). Likewise " 1" below gives 129 (0x81).
  EXPECT_EQ(s.data, "\x8C\xA2\xB8\xCE");
  EXPECT_EQ(s.sortida, " LPT1 ");

  WriteWholeFile(work_.File("TMP/QuilTerm.ini"), CrlfLines({"[Sistema]", "Data= 1"}));
  s = Load();
  EXPECT_EQ(s.data, "\x81");
  EXPECT_EQ(s.sortida, "");
}

// The result is three characters long in every case, cut or padded with blanks. A terminal value
// that is missing, empty or all blanks yields to the user file; a tab is not a blank, so "\tX"
// stands. A leading blank is kept and takes up one of the three places.
TEST_F(SessionTest, IdiomaAndItsFallback) {
  const std::string temp = DirPrefix("TMP");
  const std::string root = DirPrefix("ROOT");
  Set("ZELTMP", temp);
  Set("ZELROOT", root);
  struct IdiomaCase {
    std::optional<std::string> terminal;  // "Idioma" of section "Sistema"
    std::optional<std::string> user;      // "Idioma" of section "Usuari"
    std::string expected;
  };
  const std::vector<IdiomaCase> cases = {
      {"ENGLISH", "CAT", "ENG"},
      {"ES", "CAT", "ES "},
      {" ES", "CAT", " ES"},
      {"", "CAT", "CAT"},
      {std::nullopt, "FRANCAIS", "FRA"},
      {"   ", "DE", "DE "},
      {"\tX", "CAT", "\tX "},
      {std::nullopt, std::nullopt, "   "},
      {"", "", "   "},
      {"", "  ", "   "},
  };
  for (const IdiomaCase& c : cases) {
    SCOPED_TRACE(c.terminal.value_or("(missing)") + " / " + c.user.value_or("(missing)"));
    WriteWholeFile(
        work_.File("TMP/QuilTerm.ini"),
        c.terminal ? CrlfLines({"[Sistema]", "Idioma=" + *c.terminal}) : CrlfLines({"[Sistema]"}));
    WriteWholeFile(work_.File("ROOT/Quil.ini"),
                   c.user ? CrlfLines({"[Usuari]", "Idioma=" + *c.user}) : CrlfLines({"[Usuari]"}));
    EXPECT_EQ(Load().idioma, c.expected);
  }
}

// The file name is appended to ZELROOT as it stands. Without a separator "S" therefore leads to
// the sibling "SQuil.ini" and not into the directory, and an unset root leaves the bare name,
// looked up in the current directory. The first case expects a "\" to lead into the directory on
// POSIX as well.
TEST_F(SessionTest, UserFileNamedByRootWithoutSeparator) {
  std::filesystem::create_directories(work_.path() / "S");
  WriteWholeFile(work_.File("S/Quil.ini"), CrlfLines({"[Usuari]", "Idioma=ONE"}));
  WriteWholeFile(work_.File("SQuil.ini"), CrlfLines({"[Usuari]", "Idioma=TWO"}));
  WriteWholeFile(cwd_.File("Quil.ini"), CrlfLines({"[Usuari]", "Idioma=CWD"}));
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {work_.File("S") + "\\", "ONE"},
      {work_.File("S"), "TWO"},
      {std::nullopt, "CWD"},
  };
  for (const auto& [root, expected] : cases) {
    SCOPED_TRACE(root.value_or("(unset)"));
    root ? Set("ZELROOT", *root) : Unset("ZELROOT");
    SessionContext s = Load();
    EXPECT_EQ(s.root_dir, root.value_or(""));
    EXPECT_EQ(s.idioma, expected);
  }
}

// A non-empty HTTP variable decides for "CGI" even when a Windows variable is set; next, a
// non-empty WINDIR or SYSTEMROOT gives "WIN", and otherwise the result is "DOS". An empty variable
// counts as unset.
TEST_F(SessionTest, EnvironmentKind) {
  struct KindCase {
    std::map<std::string, std::string> variables;
    std::string expected;
  };
  const std::vector<KindCase> cases = {
      {{}, "DOS"},
      {{{"HTTP_ACCEPT", "*/*"}, {"WINDIR", "C:\\W"}}, "CGI"},
      {{{"HTTP_USER_AGENT", "x"}}, "CGI"},
      {{{"HTTP_USER_AGENT", "x"}, {"SYSTEMROOT", "C:\\W"}}, "CGI"},
      {{{"SYSTEMROOT", "C:\\W"}}, "WIN"},
      {{{"WINDIR", "C:\\W"}}, "WIN"},
      {{{"HTTP_USER_AGENT", ""}}, "DOS"},
      {{{"HTTP_ACCEPT", ""}, {"WINDIR", ""}, {"SYSTEMROOT", "C:\\W"}}, "WIN"},
  };
  for (const KindCase& c : cases) {
    std::string trace;
    for (const auto& [name, value] : c.variables) trace += name + "=" + value + " ";
    SCOPED_TRACE(trace);
    for (std::string_view name : {"HTTP_USER_AGENT", "HTTP_ACCEPT", "WINDIR", "SYSTEMROOT"}) {
      Unset(name);
    }
    for (const auto& [name, value] : c.variables) Set(name, value);
    EXPECT_EQ(Load().environment_kind, c.expected);
  }
}

// The three fields start with values that a load without any files does not produce, so one that
// the loader failed to reset would show. The 7 is the last cell of the default colours.
TEST_F(SessionTest, ReusedRecordLoadsLikeFreshOne) {
  SessionContext s;
  s.secondary_letter = "Z";
  s.colour_table[4][1] = 9;
  s.zel_tip_oper = 5;
  LoadSessionContextInto(&s);
  EXPECT_EQ(s.secondary_letter, "");
  EXPECT_EQ(s.colour_table[4][1], 7);
  EXPECT_EQ(s.zel_tip_oper, 0);
}

// The process-wide record: filled by the first call only.
TEST_F(SessionTest, ProcessRecordFilledOnce) {
  // Holds only if nothing in the process has called LoadSessionContext before; the other tests
  // here load into records of their own. The record stays filled with this value after the test.
  Set("ZELTMP", "F:\\P");
  LoadSessionContext();
  EXPECT_EQ(Session().temp_dir, Separated("F:\\P$"));
  Set("ZELTMP", "G:\\Q");
  LoadSessionContext();
  EXPECT_EQ(Session().temp_dir, Separated("F:\\P$"));
}

}  // namespace
}  // namespace zeltar

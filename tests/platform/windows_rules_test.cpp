// Tests of the pure Windows command-line rules: program-name removal and the argv split.
#include "platform/windows_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zeltar::platform {
namespace {

// Feeds literal command lines to two parsers and compares the results, with no process started and
// no backend check, so the rows run on every system. RemoveProgramName returns the rest of the
// line verbatim, quotes and blanks included, whereas SplitWindowsCommandLine resolves quotes and
// backslashes into separate arguments.
struct TailCase {
  const char* label;
  std::u16string command_line;
  std::u16string tail;
};

TEST(RemoveProgramNameTest, Table) {
  // After the name only blanks are skipped, so "prog", two blanks, TAB, "a" leaves TAB and "a". A
  // quote counts only as the first character: in a"b c" d the name is a"b, and c" d remains.
  const TailCase cases[] = {
      {"empty", u"", u""},
      {"name only", u"prog", u""},
      {"blanks after the name are skipped", u"prog   a b", u"a b"},
      {"trailing blanks stay", u"prog a  ", u"a  "},
      {"a TAB begins the tail", u"prog\ta", u"\ta"},
      {"blanks then a TAB", u"prog  \ta", u"\ta"},
      {"control character begins the tail", u"prog\x01rest", u"\x01rest"},
      {"quoted name with blanks", u"\"C:\\Program Files\\z.exe\" /I list", u"/I list"},
      {"quoted name runs to the next quote", u"\"q\"x y", u"x y"},
      {"after a quoted name only blanks are skipped", u"\"q\"  \tx", u"\tx"},
      {"unterminated quoted name", u"\"unterminated name", u""},
      {"quote inside an unquoted name", u"a\"b c\" d", u"c\" d"},
      {"leading blank: empty name", u" prog a", u"prog a"},
  };
  for (const TailCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(RemoveProgramName(c.command_line), c.tail);
  }
}

struct SplitCase {
  const char* label;
  std::u16string command_line;
  std::vector<std::u16string> argv;
};

TEST(SplitWindowsCommandLineTest, Table) {
  // The first word follows its own rule: in "C:\dir\"x y the quote after the backslash still
  // closes the name, and x starts a new argument at once. In later words backslashes before a
  // quote are halved: three give one backslash and a literal quote, two give one backslash and a
  // quote that groups.
  const SplitCase cases[] = {
      {"empty", u"", {}},
      {"blanks only", u"  \t ", {}},
      {"name only", u"prog", {u"prog"}},
      {"blanks and TABs separate", u"  prog  a\t\tb  ", {u"prog", u"a", u"b"}},
      {"quoted program path",
       u"\"C:\\Program Files\\z.exe\" arg",
       {u"C:\\Program Files\\z.exe", u"arg"}},
      {"program name takes no backslash rule", u"\"C:\\dir\\\"x y", {u"C:\\dir\\", u"x", u"y"}},
      {"unquoted program name keeps backslashes", u"C:\\a\\b.exe x", {u"C:\\a\\b.exe", u"x"}},
      {"quotes group", u"p \"a b\" c", {u"p", u"a b", u"c"}},
      {"quotes inside a word", u"p a\"b c\"d", {u"p", u"ab cd"}},
      {"2n+1 backslashes: n and a literal quote", u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},
      {"2n backslashes: n and the quote groups", u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},
      {"four backslashes then a quote", u"p \\\\\\\\\"", {u"p", u"\\\\"}},
      {"other backslashes are literal", u"p a\\b\\\\c d\\", {u"p", u"a\\b\\\\c", u"d\\"}},
      {"empty quoted argument", u"p \"\" x", {u"p", u"", u"x"}},
      {"doubled quote inside quotes", u"p \"a\"\"b\" c", {u"p", u"a\"b", u"c"}},
      {"unterminated quote runs to the end", u"p \"a  b", {u"p", u"a  b"}},
      {"TAB inside quotes stays", u"p \"a\tb\"", {u"p", u"a\tb"}},
  };
  for (const SplitCase& c : cases) {
    // Names the row in a failure message, since the loop shares one assertion.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SplitWindowsCommandLine(c.command_line), c.argv);
  }
}

}  // namespace
}  // namespace zeltar::platform

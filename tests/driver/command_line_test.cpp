// Splitting command tails into upper-cased argument slots.
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "text/conversion.h"

namespace zeltar {
namespace {

// Feeds command tails to ParseCommandLine and compares the argument count and the whole slot array
// with what is expected. The table rows run through one parameterized test whose instances take
// their names from the rows. The conversion test stands apart because it must select the OEM code
// page before parsing: its expected bytes depend on that choice.
struct SplitCase {
  const char* name;
  std::u16string tail;
  std::vector<std::string> arguments;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

// Quotes protect separators, but a quote in mid-argument stays in the text. In "a;b<tab>c"d;e the
// quote after c ends the protection and is kept, so the next semicolon splits: A;B<tab>C"D and E.
const SplitCase kSplitCases[] = {
    {"Empty", u"", {}},
    {"SeparatorsOnly", u" ,; \t ;", {}},
    {"EverySeparator", u"a,b;c\td", {"A", "B", "C", "D"}},
    {"RunsAndEndsIgnored", u"  ;x.tar,,  /ilist.txt  ", {"X.TAR", "/ILIST.TXT"}},
    {"QuotedWithBlank", u"\"my archive.tar\" /ilist.txt", {"MY ARCHIVE.TAR", "/ILIST.TXT"}},
    {"ClosingQuoteMidArgumentKept", u"\"ab\"cd", {"AB\"CD"}},
    {"FinalQuoteRemoved", u"\"ab\"cd\"", {"AB\"CD"}},
    {"QuoteInsideIsOrdinary", u"ab\"c d\"", {"AB\"C", "D\""}},
    {"SeparatorsInsideQuotes", u"\"a;b\tc\"d;e", {"A;B\tC\"D", "E"}},
    {"UnbalancedQuoteTakesRest", u"\"a b,c", {"A B,C"}},
    {"LeadingBlankInsideQuotes", u"\" abc", {" ABC"}},
    {"LoneTrailingQuote", u"abc \"", {"ABC", ""}},
    {"EmptyQuotes", u"\"\"", {""}},
    {"EmptyQuotesBeforeArchive", u"\"\" x.tar", {"", "X.TAR"}},
    {"QuotesBackToBack", u"\"a\"\"b\"", {"A\"\"B"}},
    {"NoBack", u"/noback", {"/NOBACK"}},
    {"QuotedNoBack", u"\"/noback\"", {"/NOBACK"}},
    {"NineThenMoreIgnored",
     u"a b c d e f g h i j k",
     {"A", "B", "C", "D", "E", "F", "G", "H", "I"}},
    {"UnbalancedQuoteAfterNinth",
     u"1 2 3 4 5 6 7 8 9 \"10 11",
     {"1", "2", "3", "4", "5", "6", "7", "8", "9"}},
    {"QuotedNinthWithSeparators",
     u"1 2 3 4 5 6 7 8 \"i j\" k",
     {"1", "2", "3", "4", "5", "6", "7", "8", "I J"}},
};

class ParseCommandLineTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ParseCommandLineTest, FillsSlotsInOrder) {
  const SplitCase& c = GetParam();
  const ArgumentSlots slots = ParseCommandLine(c.tail);
  // The count tells an empty argument from an unused slot: two quotes alone give count 1 and an
  // empty tail gives 0, though slot 1 is empty in both.
  ASSERT_EQ(slots.count, static_cast<int>(c.arguments.size()));
  // Runs over the whole array, not just up to count, so that slots behind the last argument must
  // be empty too.
  for (std::size_t i = 0; i < slots.slot.size(); ++i) {
    SCOPED_TRACE("slot " + std::to_string(i + 1));
    EXPECT_EQ(slots.slot[i], i < c.arguments.size() ? c.arguments[i] : "");
  }
}

INSTANTIATE_TEST_SUITE_P(Tails, ParseCommandLineTest, ::testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseCommandLineConversion, UpperCasesUnicodeThenConvertsToOemBytes) {
  SelectOemCodePage();
  // e with acute upper-cases to E with acute, which is 0x90 in code page 437.
  const ArgumentSlots slots = ParseCommandLine(u"\u00e9t\u00e9.tar");
  ASSERT_EQ(slots.count, 1);
  // The first escape ends at T, which is no hex digit. Upper-casing only ASCII letters would leave
  // 0x82, the small letter, in both places.
  EXPECT_EQ(slots.slot[0], "\x90T\x90.TAR");
}

}  // namespace
}  // namespace zeltar

// The choice of mode and the settings taken from argument slots.
#include "driver/run_mode.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/counting_allocator.h"

namespace zeltar {
namespace {

// Builds argument slots directly, without the parser, and checks which mode they select and which
// settings they yield. The helper fills slots from the front and does not check the bound, so a
// case may list at most nine arguments. Because nothing is upper-cased on this path, a case can
// also show how lower-case text is treated. The last test fills the pending list past its limit.
ArgumentSlots Slots(const std::vector<std::string>& arguments) {
  ArgumentSlots slots;
  for (const std::string& argument : arguments) slots.slot[slots.count++] = argument;
  return slots;
}

struct ModeCase {
  const char* name;
  std::vector<std::string> arguments;
  bool control_file_mode;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

// The count decides, not the text alone: one empty argument is still an argument and rules out
// control file mode, and /NOBACK counts only as the sole argument and in exactly this spelling.
const ModeCase kModeCases[] = {
    {"NoArguments", {}, true},
    {"NoBackAlone", {"/NOBACK"}, true},
    {"NoBackWithArchive", {"/NOBACK", "X.TAR"}, false},
    {"ArchiveThenNoBack", {"X.TAR", "/NOBACK"}, false},
    {"NoBackLonger", {"/NOBACKX"}, false},
    {"DashNoBack", {"-NOBACK"}, false},
    {"OneEmptyArgument", {""}, false},
    {"ArchiveAlone", {"X.TAR"}, false},
};

class ModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeTest, ChoosesControlFileOnlyWithoutArgumentsOrNoBackAlone) {
  EXPECT_EQ(IsControlFileMode(Slots(GetParam().arguments)), GetParam().control_file_mode);
}

INSTANTIATE_TEST_SUITE_P(Arguments, ModeTest, ::testing::ValuesIn(kModeCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct VisitCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string archive;
  std::string list;
  std::vector<std::string> pending;
  std::size_t empty_pending;  // empty names from the unused slots behind them
  int archive_slot;           // the slot that gave the archive name, 0: none
  int list_file_slot;         // the slot of the /I option that gave the list file, 0: none
};

void PrintTo(const VisitCase& c, std::ostream* os) { *os << c.name; }

// The first non-empty argument that is no option becomes the archive. Every later slot that holds
// no option is pending, even an unused one: X.TAR and /ILIST.TXT take slots 1 and 2, so slots 3 to
// 9 add seven empty names. Empty slots before the archive add nothing, which is why /ILIST alone
// leaves the pending list empty.
const VisitCase kVisitCases[] = {
    {"ArchiveThenList", {"X.TAR", "/ILIST.TXT"}, "X.TAR", "LIST.TXT", {}, 7, 1, 2},
    {"ListThenArchive", {"/ILIST.TXT", "X.TAR"}, "X.TAR", "LIST.TXT", {}, 7, 2, 1},
    {"DashOption", {"-ILIST.TXT", "X.TAR"}, "X.TAR", "LIST.TXT", {}, 7, 2, 1},
    {"LowerCaseLetter", {"/ilist", "X.TAR"}, "X.TAR", "list", {}, 7, 2, 1},
    {"BlankAfterLetterSplitsIt", {"X.TAR", "/I", "LIST.TXT"}, "X.TAR", "", {"LIST.TXT"}, 6, 1, 2},
    {"LeadingBlanksRemoved", {"/I  LIST.TXT ", "X.TAR"}, "X.TAR", "LIST.TXT ", {}, 7, 2, 1},
    {"LastListWins", {"X", "/IA.TXT", "/IB.TXT"}, "X", "B.TXT", {}, 6, 1, 3},
    {"LastListWinsEvenEmpty", {"X", "/IA.TXT", "/I"}, "X", "", {}, 6, 1, 3},
    {"EmptyArgumentBeforeArchive", {"", "X.TAR", "/IL"}, "X.TAR", "L", {}, 6, 2, 3},
    {"OtherOptionsIgnored", {"/", "-", "/X", "/NOBACK", "X.TAR"}, "X.TAR", "", {}, 4, 5, 0},
    {"OptionNeverArchive", {"/ILIST"}, "", "LIST", {}, 0, 0, 1},
    {"LaterNamesPending", {"X.TAR", "Y", "/IL", "Z"}, "X.TAR", "L", {"Y", "Z"}, 5, 1, 3},
};

// The pending names as a list, to compare.
std::vector<std::string> Names(const PendingNames& pending) {
  std::vector<std::string> names;
  for (std::size_t n = 0; n < pending.size(); ++n) names.emplace_back(pending[n]);
  return names;
}

class VisitTest : public ::testing::TestWithParam<VisitCase> {};

TEST_P(VisitTest, TakesArchiveListAndPendingNames) {
  const VisitCase& c = GetParam();
  PendingNames pending;
  const RunSettings settings = SettingsFromArguments(Slots(c.arguments), &pending);
  EXPECT_EQ(settings.archive_name, c.archive);
  EXPECT_EQ(settings.list_file_name, c.list);
  EXPECT_EQ(settings.chain_command, "");
  EXPECT_EQ(settings.send_mode, "");
  std::vector<std::string> expected = c.pending;
  expected.resize(expected.size() + c.empty_pending);
  EXPECT_EQ(Names(pending), expected);
  EXPECT_FALSE(settings.origin.from_control_file);
  EXPECT_EQ(settings.origin.archive_slot, c.archive_slot);
  EXPECT_EQ(settings.origin.list_file_slot, c.list_file_slot);
}

INSTANTIATE_TEST_SUITE_P(Slots, VisitTest, ::testing::ValuesIn(kVisitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PendingNamesTest, KeepsAtMostFiveThousand) {
  PendingNames pending;
  for (int i = 1; i <= 5001; ++i) AddPendingName(std::to_string(i), &pending);
  ASSERT_EQ(pending.size(), kMaxPendingNames);
  EXPECT_EQ(pending[0], "1");
  EXPECT_EQ(pending[kMaxPendingNames - 1], "5000");
}

// Each name is kept as what it does not share with the one before it, and
// read back whole: shorter, longer, equal, empty and unrelated neighbours.
TEST(PendingNamesTest, GivesBackEveryNameAsAdded) {
  const std::vector<std::string> names = {
      "dir/sub/file-1.bin", "dir/sub/file-2.bin", "dir/sub/file-2.bin", "dir/sub/",
      "dir/sub/file-10.bin", "", "other", std::string(300, 'x'), std::string(300, 'x') + "y",
      "d\xC3\xA9j\xC3\xA0"};
  PendingNames pending;
  for (const std::string& name : names) AddPendingName(name, &pending);
  EXPECT_EQ(Names(pending), names);
}

// 5000 names of a few folders, as a control file lists them, cost about the
// parts in which they differ, not all their bytes once more.
TEST(PendingNamesTest, NamesOfTheSameFoldersCostLittleMoreThanTheirLastParts) {
  std::vector<std::string> names;
  std::size_t total = 0;
  for (int i = 0; i < 5000; ++i) {
    names.push_back("backup/folder-" + std::to_string(i / 100) + "/file-" +
                    std::to_string(10000 + i) + ".bin");
    total += names.back().size();
  }
  PendingNames pending;
  const std::size_t held = testing::PeakBytesBy([&] {
    for (const std::string& name : names) AddPendingName(name, &pending);
  });
  EXPECT_EQ(pending[4999], names[4999]);
  EXPECT_LE(held, total / 3) << total;
}

}  // namespace
}  // namespace zeltar

// Windows-only process behaviour: the command tail as GetCommandLineW gives it to
// a started program, exit codes, and a list file refused while another process holds it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "support/test_support.h"

namespace zeltar::platform {
namespace {

constexpr char16_t kTailFileVariable[] = u"ZELTAR_WIN32_TAIL_FILE";
constexpr std::uint32_t kChildExitCode = 42;

// Started as a child with kTailFileVariable set, this program writes its command
// tail there (UTF-16 code units) and ends at once, before any test runs.
const bool kRecordsTail = [] {
  if (BackendName() != "win32") return false;
  std::u16string out = GetEnvironmentValue(kTailFileVariable);
  if (out.empty()) return false;
  FileHandle file;
  if (OpenFile(out, Access::kReadWrite, Share::kNone, Disposition::kOpenAlways, &file).ok()) {
    std::u16string tail = CommandTail();
    std::size_t written = 0;
    WriteFile(file, tail.data(), tail.size() * sizeof(char16_t), &written);
    CloseFile(file);
  }
  std::_Exit(static_cast<int>(kChildExitCode));
}();

// The build names its programs by Unix paths; Wine shows the Unix root as drive Z:.
std::u16string WindowsPath(std::string_view unix_path) {
  std::u16string path = std::filesystem::path(unix_path).u16string();
  for (char16_t& unit : path) {
    if (unit == u'/') unit = u'\\';
  }
  return path.starts_with(u"\\") ? u"Z:" + path : path;
}

std::u16string Wide(const std::filesystem::path& path) { return path.u16string(); }

class Win32ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (BackendName() != "win32") GTEST_SKIP() << "Win32 command lines only";
  }
  void TearDown() override { SetEnvironmentValue(kTailFileVariable, u"", /*unset=*/true); }
  zeltar::testing::ScratchDir scratch_;
};

struct TailCase {
  const char* name;
  bool quoted_program;
  std::u16string after_program;  // appended to the program's name
  std::u16string tail;           // what the child's CommandTail() must be
};

TEST_F(Win32ProcessTest, ChildSeesTheExactTailOfItsCommandLine) {
  const TailCase cases[] = {
      {"quoted name, blanks after it skipped, trailing blank kept", true, u"   a  b ", u"a  b "},
      {"quoted name directly followed by text", true, u"x y", u"x y"},
      {"unquoted name and one blank", false, u" \"my archive.tar\" /ilist.txt",
       u"\"my archive.tar\" /ilist.txt"},
      {"TAB after an unquoted name starts the tail", false, u"\t/noback", u"\t/noback"},
      {"separators are not touched", false, u"  a,b;c\td", u"a,b;c\td"},
      {"non-ASCII text survives", false, u" \u00e4\u00df\u20ac\u4e2d", u"\u00e4\u00df\u20ac\u4e2d"},
      {"name alone", true, u"", u""},
  };
  const std::u16string program = WindowsPath(ZELTAR_TEST_PROGRAM);
  for (const TailCase& test : cases) {
    SCOPED_TRACE(test.name);
    std::filesystem::path out = scratch_.path() / "tail.bin";
    std::filesystem::remove(out);
    SetEnvironmentValue(kTailFileVariable, Wide(out));
    std::u16string line =
        (test.quoted_program ? u"\"" + program + u"\"" : program) + test.after_program;
    std::uint32_t exit_code = 0;
    ASSERT_TRUE(RunProcess(line, &exit_code).ok());
    EXPECT_EQ(exit_code, kChildExitCode);
    std::string bytes = zeltar::testing::ReadWholeFile(out);
    ASSERT_EQ(bytes.size() % 2, 0u);
    std::u16string tail(bytes.size() / 2, u'\0');
    bytes.copy(reinterpret_cast<char*>(tail.data()), bytes.size());
    EXPECT_EQ(tail, test.tail);
  }
}

TEST_F(Win32ProcessTest, ProgramThatCannotBeStartedFails) {
  std::uint32_t exit_code = 99;
  Status status = RunProcess(Wide(scratch_.path() / "missing.exe") + u" arg", &exit_code);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(exit_code, 0u);
}

// The archiver holds its list file unshared; while another process has it open,
// however permissively, the program reads no line and creates no archive.
TEST_F(Win32ProcessTest, ListFileHeldByAnotherProcessGivesNoEntries) {
  std::filesystem::path source = scratch_.path() / "SOURCE.TXT";
  std::filesystem::path list = scratch_.path() / "LIST.TXT";
  std::filesystem::path archive = scratch_.path() / "OUT.TAR";
  zeltar::testing::WriteWholeFile(source, "hello");
  zeltar::testing::WriteWholeFile(list, source.string() + ";a.txt\r\n");
  const std::u16string command =
      u"\"" + WindowsPath(ZELTAR_EXE) + u"\" " + Wide(archive) + u" /I" + Wide(list);

  FileHandle holder;
  ASSERT_TRUE(OpenFile(Wide(list), Access::kRead, Share::kReadWrite, Disposition::kOpenExisting,
                       &holder)
                  .ok());
  std::uint32_t exit_code = 99;
  ASSERT_TRUE(RunProcess(command, &exit_code).ok());
  CloseFile(holder);
  EXPECT_EQ(exit_code, 0u);
  EXPECT_FALSE(std::filesystem::exists(archive));

  ASSERT_TRUE(RunProcess(command, &exit_code).ok());
  EXPECT_EQ(exit_code, 0u);
  ASSERT_TRUE(std::filesystem::exists(archive));
  std::string tar = zeltar::testing::ReadWholeFile(archive);
  ASSERT_EQ(tar.size(), 2048u);  // header, one data block, end marker
  EXPECT_EQ(tar.substr(0, 6), std::string("a.txt\0", 6));
  EXPECT_EQ(tar.substr(512, 5), "hello");
}

}  // namespace
}  // namespace zeltar::platform

// Windows-only process behaviour: the command tail as GetCommandLineW gives it to
// a started program, exit codes, the exact hand-off command texts, and a list
// file refused while another process holds it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/process_seam.h"
#include "support/scoped_state.h"
#include "support/test_support.h"

namespace zeltar::platform {
namespace {

constexpr char16_t kTailFileVariable[] = u"ZELTAR_WIN32_TAIL_FILE";
constexpr std::uint32_t kChildExitCode = 42;

// Started as a child with kTailFileVariable set, this program appends its command
// tail and a line feed there (UTF-16 code units) and ends at once, before any
// test runs.
const bool kRecordsTail = [] {
  if (BackendName() != "win32") return false;
  std::u16string out = GetEnvironmentValue(kTailFileVariable);
  if (out.empty()) return false;
  FileHandle file;
  std::int64_t end = 0;
  if (OpenFile(out, Access::kReadWrite, Share::kNone, Disposition::kOpenAlways, &file).ok() &&
      FileSize(file, &end).ok() && SeekFile(file, end).ok()) {
    std::u16string record = CommandTail() + u"\n";
    std::size_t written = 0;
    // A tail not written shows as a missing one to the test that started the child.
    static_cast<void>(WriteFile(file, record.data(), record.size() * sizeof(char16_t), &written));
  }
  CloseFile(file);
  std::_Exit(static_cast<int>(kChildExitCode));
}();

// The tails the children recorded, in order.
std::vector<std::u16string> RecordedTails(const std::filesystem::path& out) {
  std::vector<std::u16string> tails;
  if (!std::filesystem::exists(out)) return tails;
  std::string bytes = zeltar::testing::ReadWholeFile(out);
  std::u16string text(bytes.size() / 2, u'\0');
  bytes.copy(reinterpret_cast<char*>(text.data()), text.size() * 2);
  for (std::size_t start = 0, end; (end = text.find(u'\n', start)) != text.npos; start = end + 1) {
    tails.push_back(text.substr(start, end - start));
  }
  return tails;
}

// The build names its programs by Unix paths; Wine shows the Unix root as drive Z:.
std::string WindowsPath(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path.starts_with('\\') ? "Z:" + path : path;
}

std::u16string Wide(const std::filesystem::path& path) { return path.u16string(); }

// ASCII text (the build's and the scratch folder's paths) as UTF-16.
std::u16string Ascii(std::string_view text) { return std::u16string(text.begin(), text.end()); }

class Win32ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (BackendName() != "win32") GTEST_SKIP() << "Win32 command lines only";
  }
  void TearDown() override {
    while (!saved_.empty()) saved_.pop_back();  // the last one set is put back first
  }
  // Sets a variable for this test only.
  void SetVariable(const std::u16string& name, const std::u16string& value) {
    saved_.push_back(std::make_unique<zeltar::testing::ScopedEnvironment>(name, value));
  }
  zeltar::testing::ScratchDir scratch_;
  std::vector<std::unique_ptr<zeltar::testing::ScopedEnvironment>> saved_;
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
  const std::u16string program = Ascii(WindowsPath(ZELTAR_TEST_PROGRAM));
  for (const TailCase& test : cases) {
    SCOPED_TRACE(test.name);
    std::filesystem::path out = scratch_.path() / "tail.bin";
    std::filesystem::remove(out);
    SetVariable(kTailFileVariable, Wide(out));
    std::u16string line =
        (test.quoted_program ? u"\"" + program + u"\"" : program) + test.after_program;
    std::uint32_t exit_code = 0;
    ASSERT_TRUE(RunProcess(line, &exit_code).ok());
    EXPECT_EQ(exit_code, kChildExitCode);
    EXPECT_EQ(RecordedTails(out), std::vector<std::u16string>{test.tail});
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
      u"\"" + Ascii(WindowsPath(ZELTAR_EXE)) + u"\" " + Wide(archive) + u" /I" + Wide(list);

  FileHandle holder;
  ASSERT_TRUE(
      OpenFile(Wide(list), Access::kRead, Share::kReadWrite, Disposition::kOpenExisting, &holder)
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

// The send command goes through COMSPEC and the chain command is started
// directly; each child sees exactly the command text the archiver built, send
// first. The chain's byte 0x84 reaches the child as the OEM code page's "ä".
TEST_F(Win32ProcessTest, HandOffStartsTheExactCommandTexts) {
  const std::string program = WindowsPath(ZELTAR_TEST_PROGRAM);
  std::filesystem::path temp = scratch_.path() / "tmp";
  std::filesystem::create_directory(temp);
  zeltar::testing::WriteWholeFile(
      temp / "ZELTAR.INI", "[Tar]\r\nSend=http\r\nChain=" + program + " chain  \"a b\"  \x84\r\n");
  std::filesystem::path out = scratch_.path() / "tails.bin";
  SetVariable(kTailFileVariable, Wide(out));
  SetVariable(u"ZELTMP", Wide(temp));
  SetVariable(u"ZELROOT", u"R\\");
  SetVariable(u"COMSPEC", Ascii(program));

  std::uint32_t exit_code = 99;
  ASSERT_TRUE(RunProcess(u"\"" + Ascii(WindowsPath(ZELTAR_EXE)) + u"\"", &exit_code).ok());
  EXPECT_EQ(exit_code, 0u);
  EXPECT_EQ(RecordedTails(out),
            (std::vector<std::u16string>{u"/C QLAUNCH /M R\\ZELHTTP " + Wide(temp) + u"\\",
                                         u"chain  \"a b\"  \u00e4"}));
}

// Wine sends no console event (GenerateConsoleCtrlEvent fails there), shows no
// critical-error box and hands no error mode on to a child, so what the run
// sets up is read back through the process seam instead of provoked.
TEST_F(Win32ProcessTest, NoErrorBoxesAndNeitherInterruptEndsTheRun) {
  constexpr std::uint32_t kNoBoxes = 0x0001 | 0x8000;  // the two SEM_ flags
  InitProcess(0, nullptr);
  EXPECT_EQ(ProcessErrorMode() & kNoBoxes, kNoBoxes);
  IgnoreConsoleInterrupts();
  EXPECT_TRUE(ConsoleEventIgnored(ConsoleEvent::kCtrlC));
  EXPECT_TRUE(ConsoleEventIgnored(ConsoleEvent::kCtrlBreak));
  EXPECT_FALSE(ConsoleEventIgnored(ConsoleEvent::kClose)) << "a closed console still ends it";

  // A started command gets the system's default error mode, not the run's.
  constexpr std::uint32_t kCreateDefaultErrorMode = 0x04000000;
  SetVariable(kTailFileVariable, Wide(scratch_.path() / "tail.bin"));
  std::uint32_t exit_code = 0;
  ASSERT_TRUE(RunProcess(Ascii(WindowsPath(ZELTAR_TEST_PROGRAM)), &exit_code).ok());
  EXPECT_EQ(exit_code, kChildExitCode);
  EXPECT_NE(LastProcessCreationFlags() & kCreateDefaultErrorMode, 0u);
}

}  // namespace
}  // namespace zeltar::platform

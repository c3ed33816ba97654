// Tests of the process operations on both backends: starting commands and the
// command tail (the POSIX backend's own rules are in posix/process_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform_test_util.h"
#include "support/scoped_state.h"
#include "support/test_support.h"

namespace zeltar::platform {
namespace {

namespace fs = std::filesystem;
using testing::LayerPath;
using zeltar::testing::ScopedEnvironment;
using testing::ToolFile;
using testing::Wide;
using zeltar::testing::ReadWholeFile;
using zeltar::testing::ScratchDir;

// echo_args copied into a directory of its own, which is all of PATH.
class RunProcessTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so dir_ exists before bin_ and record_ are built from
  // it. The comma expression makes the Bin folder first and then yields its path as the PATH
  // value.
  RunProcessTest()
      : bin_(dir_.path() / "Bin"),
        record_(dir_.path() / "record.txt"),
        path_(u"PATH", (fs::create_directory(bin_), LayerPath(bin_))),
        echo_file_(u"ZELTAR_ECHO_FILE", Wide(record_)) {
    fs::copy_file(ToolFile("echo_args"), bin_ / ToolFile("echo_args").filename());
  }

  // The record's lines: the arguments, then the SIGINT line, then descriptors.
  std::vector<std::string> Record() {
    // A record that was never written fails to open, so the loop is skipped and the result is
    // empty.
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Stops at the first line starting with "sigint ", so a test argument must not start that way or
  // contain a line break.
  std::vector<std::string> Arguments() {
    std::vector<std::string> lines = Record();
    std::vector<std::string> args;
    for (const std::string& line : lines) {
      if (line.starts_with("sigint ")) break;
      args.push_back(line);
    }
    return args;
  }

  // Keep dir_ first: the members below are built from it, and since destruction runs in reverse,
  // both environment settings end before the scratch folder does.
  ScratchDir dir_;
  fs::path bin_;
  fs::path record_;
  ScopedEnvironment path_;
  ScopedEnvironment echo_file_;
};

struct RunCase {
  const char* label;
  std::u16string arguments;  // after the program
  std::vector<std::string> argv;
};

TEST_F(RunProcessTest, FoundThroughPathInAnyLetterCaseWithQuotedArguments) {
  // In the last case the backslash in a\"b makes the quote literal, the two in c\\d stay because
  // no quote follows, the four before the closing quote halve to two, and the final one after f
  // stays.
  const RunCase cases[] = {
      {"plain", u"a b", {"a", "b"}},
      {"none", u"", {}},
      {"quotes and blanks", u"\"my arg\"  x\t\"\"", {"my arg", "x", ""}},
      {"backslashes", u"a\\\"b c\\\\d \"e\\\\\\\\\" f\\", {"a\"b", "c\\\\d", "e\\\\", "f\\"}},
  };
  // Neither spelling matches the case of the copied echo_args file.
  for (const char16_t* program : {u"ECHO_ARGS", u"Echo_Args"}) {
    for (const RunCase& c : cases) {
      SCOPED_TRACE(c.label);
      // Without this, a run that recorded nothing could pass on the previous round's lines.
      fs::remove(record_);
      std::uint32_t exit_code = 99;
      const Status status = RunProcess(std::u16string(program) + u" " + c.arguments, &exit_code);
      ASSERT_TRUE(status.ok()) << DescribeNativeError(status.native);
      EXPECT_EQ(exit_code, 0u);
      EXPECT_EQ(Arguments(), c.argv);
    }
  }
}

TEST_F(RunProcessTest, ByPathWithBackslashesAndExitCode) {
  std::u16string program = LayerPath(bin_ / "ECHO_ARGS");
  // On win32 LayerPath has already done this; elsewhere it makes the backend take a path written
  // with backslashes.
  for (char16_t& unit : program) {
    if (unit == u'/') unit = u'\\';
  }
  ScopedEnvironment exit_with(u"ZELTAR_ECHO_EXIT", u"7");
  // Stands in for the fixture's PATH and ends with the test body, before path_ does.
  ScopedEnvironment no_path(u"PATH", u"");
  std::uint32_t exit_code = 0;
  // A nonzero exit code still counts as a successful start: ok() holds and the 7 arrives through
  // exit_code.
  ASSERT_TRUE(RunProcess(u"\"" + program + u"\" one", &exit_code).ok());
  EXPECT_EQ(exit_code, 7u);
  EXPECT_EQ(Arguments(), std::vector<std::string>{"one"});
}

TEST_F(RunProcessTest, ProgramThatCannotBeStartedFails) {
  // An unknown name, a known name in a folder that was never made, and two commands naming no
  // program.
  const std::u16string commands[] = {u"NO_SUCH_PROGRAM_ZELTAR x",
                                     LayerPath(dir_.path() / "missing" / "echo_args") + u" x", u"",
                                     u"   "};
  for (const std::u16string& command : commands) {
    SCOPED_TRACE(fs::path(command).string());
    std::uint32_t exit_code = 0;
    EXPECT_FALSE(RunProcess(command, &exit_code).ok());
  }
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(RunProcessTest, InheritsNoDescriptorAndIgnoredInterrupts) {
  if (BackendName() != "posix") GTEST_SKIP() << "descriptors and signals are POSIX's";
  IgnoreConsoleInterrupts();
  IgnoreFileSizeLimitSignal();
  // Stays open across the run, so an inherited descriptor would show up as a record line holding
  // the scratch folder's path.
  FileHandle held;
  ASSERT_TRUE(OpenFile(Wide(dir_.path() / "held.bin"), Access::kReadWrite, Share::kRead,
                       Disposition::kOpenAlways, &held)
                  .ok());
  std::uint32_t exit_code = 0;
  ASSERT_TRUE(RunProcess(u"echo_args x", &exit_code).ok());
  CloseFile(held);
  const std::vector<std::string> record = Record();
  ASSERT_GE(record.size(), 3u);
  EXPECT_EQ(record[1], "sigint ignored");
  EXPECT_EQ(record[2], "sigxfsz default");  // ignored by the run only
  for (const std::string& line : record) {
    EXPECT_EQ(line.find(dir_.path().string()), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace zeltar::platform

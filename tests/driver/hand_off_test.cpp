// The send command text and starting commands.
#include "driver/hand_off.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/scoped_state.h"
#include "support/test_support.h"
#include "text/conversion.h"

namespace zeltar {
namespace {

// Checks the text that BuildSendCommand puts together, the directories that UnsafeSendDirectory
// names as unusable, and that RunHandOff returns only after the started command has ended. The
// first two are compared as plain strings and start nothing. The last one starts the record_run
// tool, which logs a line at its start and one at its end, and reads that log afterwards.
struct SendCase {
  const char* name;
  std::string send_mode;
  std::u16string comspec;
  std::u16string expected;
};

void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

// Only the exact texts HTTP and FTP give a command. The mode is not upper-cased here because
// ReadControlFileAt already does that, turning Http into HTTP.
const SendCase kSendCases[] = {
    {"Http", "HTTP", u"C:\\WINDOWS\\system32\\cmd.exe",
     u"C:\\WINDOWS\\system32\\cmd.exe /C QLAUNCH /M D:\\SUITE\\ZELHTTP D:\\SUITE\\TMP\\T01\\"},
    {"Ftp", "FTP", u"C:\\WINDOWS\\system32\\cmd.exe",
     u"C:\\WINDOWS\\system32\\cmd.exe /C QLAUNCH /M D:\\SUITE\\ZELFTP D:\\SUITE\\TMP\\T01\\"},
    {"ComspecUnset", "HTTP", u"", u" /C QLAUNCH /M D:\\SUITE\\ZELHTTP D:\\SUITE\\TMP\\T01\\"},
    {"ComspecWithBlankNotQuoted", "FTP", u"C:\\My Shell\\sh.exe",
     u"C:\\My Shell\\sh.exe /C QLAUNCH /M D:\\SUITE\\ZELFTP D:\\SUITE\\TMP\\T01\\"},
    {"Empty", "", u"cmd.exe", u""},
    {"LowerCaseIsNotUpperCased", "http", u"cmd.exe", u""},
    {"LeadingBlank", " HTTP", u"cmd.exe", u""},
    {"TrailingBlank", "FTP ", u"cmd.exe", u""},
    {"Other", "SMTP", u"cmd.exe", u""},
};

class BuildSendCommandTest : public ::testing::TestWithParam<SendCase> {};

TEST_P(BuildSendCommandTest, JoinsThePartsUnquoted) {
  const SendCase& c = GetParam();
  EXPECT_EQ(BuildSendCommand(c.send_mode, c.comspec, "D:\\SUITE\\", "D:\\SUITE\\TMP\\T01\\"),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(Modes, BuildSendCommandTest, ::testing::ValuesIn(kSendCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BuildSendCommandConversion, ConvertsRootAndTempWithTheOemCodePage) {
  SelectOemCodePage();
  // 0x82 is e with acute in code page 437.
  EXPECT_EQ(BuildSendCommand("HTTP", u"sh", "R\x82\\", "T\x82\\"),
            u"sh /C QLAUNCH /M R\u00e9\\ZELHTTP T\u00e9\\");
}

// cmd.exe gives these a meaning of their own; POSIX starts no shell, so there
// every directory may stand in the send command as it is.
TEST(UnsafeSendDirectoryTest, InterpreterSyntaxInEitherDirectory) {
  const bool windows = platform::BackendName() == "win32";
  // The syntax characters and every control character: each ends or breaks the line.
  std::vector<std::string> refused = {"&", "|", "<", ">", "^", "%", "\""};
  for (int c = 0x01; c <= 0x1F; ++c) refused.push_back(std::string(1, static_cast<char>(c)));
  refused.push_back("\x7F");
  for (const std::string& text : refused) {
    SCOPED_TRACE(::testing::Message() << "character 0x" << std::hex
                                      << static_cast<int>(static_cast<unsigned char>(text[0])));
    const std::string dir = "D:\\A" + text + "B\\";
    EXPECT_EQ(UnsafeSendDirectory("D:\\SUITE\\", dir), windows ? "temp-dir" : "");
    EXPECT_EQ(UnsafeSendDirectory(dir, "D:\\SUITE\\TMP\\T01\\"), windows ? "root-dir" : "");
  }
  for (const char* fine :
       {"D:\\SUITE\\", "", "D:\\MY SUITE (2)\\", "/srv/suite/", "\x82\\", "~ !#$'()*+,-.=@[]`{}"}) {
    SCOPED_TRACE(fine);
    EXPECT_EQ(UnsafeSendDirectory(fine, fine), "");
  }
}

TEST(RunHandOffTest, WaitsForTheChainToEnd) {
  testing::ScratchDir dir;
  const std::string log = dir.File("log.txt");
  const std::string tool = (std::filesystem::path(ZELTAR_TOOLS_DIR) / "record_run").string();
  {
    // The started tool inherits these variables, so they must be set before RunHandOff is called.
    testing::ScopedEnvironment record_log(u"RECORD_RUN_LOG", BytesToWide(log));
    testing::ScopedEnvironment exit_code(u"RECORD_RUN_EXIT_CODE", u"7");
    // NONE is neither HTTP nor FTP, so the chain command is the one to run.
    RunHandOff("NONE", tool + " one two");
  }
  // Both lines are there once RunHandOff returns: it waited for the end.
  const std::string text = testing::ReadWholeFile(log);
  EXPECT_EQ(text.find("start\t"), 0u);
  EXPECT_NE(text.find("\nend\t"), std::string::npos);
  // The arguments are the last field of a log line, so the tab before and the newline after show
  // that nothing else was passed.
  EXPECT_NE(text.find("\tone two\n"), std::string::npos);
}

}  // namespace
}  // namespace zeltar

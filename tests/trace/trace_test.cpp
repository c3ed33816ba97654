// Tests of the trace's pure formatting (escaping, time stamps, error texts) and
// of the files it starts on.
#include "trace/trace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/scoped_state.h"
#include "support/test_support.h"
#include "text/conversion.h"

namespace zeltar {
namespace {

// Checks the text the trace writes and the conditions under which it starts. Formatting is tested
// through tables and fixed values, with a small reader that undoes the quoting, so each escaped
// text is compared with a literal and also read back to its source. Start-up is tested by pointing
// ZELTAR_TRACE at different paths, starting the trace and looking at what is left on disk. The
// trace state outlives a single call, so it is reset before and after every start.
struct EscapeCase {
  const char* name;
  std::string text;
  std::string escaped;
};

// Reads a quoted trace text back: the inverse of QuoteTraceText, or nullopt
// where the text does not read as exactly one quoted string.
std::optional<std::string> Unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"') return std::nullopt;
  std::string text;
  for (std::size_t i = 1; i < quoted.size(); ++i) {
    const char c = quoted[i];
    // An unescaped quote has to be the last character: `"a"b"` is refused at index 2 because more
    // text follows.
    if (c == '"') return i + 1 == quoted.size() ? std::optional(text) : std::nullopt;
    if (c != '\\') {
      text += c;
      continue;
    }
    // Steps onto the character after the backslash; if there is none, the escape is cut off.
    if (++i == quoted.size()) return std::nullopt;
    switch (quoted[i]) {
      case 'r': text += '\r'; break;
      case 'n': text += '\n'; break;
      case 't': text += '\t'; break;
      case 'x':
        // Both hex digits must exist before they are taken. In `"\x41"` the x is at index 2 and
        // the digits at 3 and 4; skipping two leaves the loop to move on to the closing quote.
        if (i + 2 >= quoted.size()) return std::nullopt;
        text += static_cast<char>(std::stoi(std::string(quoted.substr(i + 1, 2)), nullptr, 16));
        i += 2;
        break;
      // Covers the escaped quote and backslash, which stand for themselves.
      default: text += quoted[i];
    }
  }
  // Reached when no closing quote was found, as in `"ab\"`, where the last quote is escaped.
  return std::nullopt;
}

TEST(TraceTest, EscapesQuotesBackslashesAndControlBytes) {
  // The NUL byte is appended with a count, since a plain literal would end at it.
  const EscapeCase cases[] = {
      {"plain text stays", "a.txt;docs/b.txt q", "a.txt;docs/b.txt q"},
      {"quotes and backslashes", "D:\\data\\ \"q\"", "D:\\\\data\\\\ \\\"q\\\""},
      {"a trailing backslash", "xterm\\", "xterm\\\\"},
      {"text that looks escaped", "\\\" \\x41", "\\\\\\\" \\\\x41"},
      {"line ends and tab", "a\r\nb\tc", "a\\r\\nb\\tc"},
      {"other control bytes", std::string("\x01\x1F\x7F", 3) + std::string(1, '\0'),
       "\\x01\\x1F\\x7F\\x00"},
      {"bytes above 0x7F stay", "\x80\xE4\xFF", "\x80\xE4\xFF"},
      {"empty", "", ""},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeTraceText(c.text), c.escaped);
    // A raw line end would split one event over several lines of the trace.
    EXPECT_EQ(EscapeTraceText(c.text).find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(QuoteTraceText(c.text), "\"" + c.escaped + "\"");
    // Reading back shows that no two of these texts can share a quoted form: a literal `\x41` must
    // not return as `A`.
    EXPECT_EQ(Unquote(QuoteTraceText(c.text)), c.text);
  }
}

// Under a double-byte code page a second byte "\\" is part of its character
// (932's kanji for "table" is 95 5C): escaped, a reader in that code page saw
// the kanji followed by an escaped quote, and the quoted text ran on.
TEST(TraceTest, DoubleByteCharactersStayWhole) {
  struct DoubleByteEscapeCase {
    const char* name;
    std::uint32_t code_page;
    std::string text;
    std::string escaped;
  };
  const DoubleByteEscapeCase cases[] = {
      {"932 kanji ending a directory", 932, "C:\\t\\\x95\\", "C:\\\\t\\\\\x95\\"},
      {"932 kanji, then a backslash and a quote", 932, "\x95\\\\\"", "\x95\\\\\\\\\""},
      {"932 half-width katakana is one byte", 932, "\xB1\\", "\xB1\\\\"},
      {"932 lead byte before a quote", 932, "\x95\"", "\x95\\\""},
      {"932 lead byte before a line feed", 932, "\x95\n", "\x95\\n"},
      {"936 second byte backslash", 936, "\x81\\x", "\x81\\x"},
      {"950 second byte backslash", 950, "d\\\xB3\\", "d\\\\\xB3\\"},
      {"437 has no pairs", 437, "\x95\\", "\x95\\\\"},
  };
  for (const DoubleByteEscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedCodePages pages(c.code_page);
    if (!pages.held()) {
      if (platform::BackendName() == "posix") ADD_FAILURE() << "code page refused";
      continue;  // Windows takes its code pages from the system
    }
    EXPECT_EQ(EscapeTraceText(c.text), c.escaped);
  }
}

TEST(TraceTest, FormatsLocalTimeToTheMillisecond) {
  EXPECT_EQ(FormatTraceStamp({2026, 12, 20, 3, 15, 2, 123}), "2026-12-20 03:15:02.123");
  // Small values show the zero padding: millisecond 5 becomes `005`, which keeps the width fixed.
  EXPECT_EQ(FormatTraceStamp({1999, 1, 2, 0, 0, 0, 5}), "1999-01-02 00:00:00.005");
  EXPECT_EQ(FormatTraceStamp({2038, 1, 19, 23, 59, 59, 999}), "2038-01-19 23:59:59.999");

  const TraceTime now = CurrentTraceTime();
  EXPECT_GE(now.year, 2024);
  EXPECT_GE(now.millisecond, 0);
  EXPECT_LE(now.millisecond, 999);
  // 10 characters of date, a space and 12 of time.
  EXPECT_EQ(FormatTraceStamp(now).size(), 23u);
}

TEST(TraceTest, DescribesTheKindAndTheSystemText) {
  EXPECT_EQ(DescribeTraceStatus({platform::Error::kInvalidName, 0}), "invalid name");
  const platform::Status denied{platform::Error::kAccessDenied, 5};
  // The system's wording differs by platform, so the expected text is built from the same lookup;
  // with code 0 above, only the kind appears.
  EXPECT_EQ(DescribeTraceStatus(denied),
            "access denied: " + platform::DescribeNativeError(5) + " (5)");
}

struct TraceFileCase {
  const char* name;
  std::string file;
  bool on;
};

// Whether the trace comes on for `file`; the trace is closed again afterwards.
bool TraceComesOn(const std::string& file) {
  StartTrace(BytesToWide(file));
  const bool on = TraceEnabled();
  EndTrace(0);
  return on;
}

// Like the other inputs, the trace is a disk file or nothing: a device would
// take the lines (or print them, or block), and the run must not notice.
TEST(StartTraceTest, OnlyADiskFileTurnsTheTraceOn) {
  testing::ScratchDir dir;
  testing::WriteWholeFile(dir.File("old.log"), "earlier line\n");
  std::filesystem::create_directory(dir.File("folder"));
  const bool windows = platform::BackendName() == "win32";
  const TraceFileCase cases[] = {
      {"an existing file", dir.File("old.log"), true},
      {"a missing file, created", dir.File("new.log"), true},
      {"a directory", dir.File("folder"), false},
      {"a missing folder", dir.File("missing/new.log"), false},
      {"a device", windows ? "NUL" : "/dev/null", false},
  };
  for (const TraceFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TraceComesOn(c.file), c.on);
  }
  const std::string old_log = testing::ReadWholeFile(dir.File("old.log"));
  // Searching backwards from position 0 can match only at the start, so this proves the old
  // content was kept and the trace appended.
  EXPECT_EQ(old_log.rfind("earlier line\n", 0), 0u);
  EXPECT_NE(old_log.find(" start zeltar "), std::string::npos);
  EXPECT_NE(testing::ReadWholeFile(dir.File("new.log")).find(" start zeltar "), std::string::npos);
  // Refused paths must leave nothing behind, neither a file in the folder nor a newly made parent
  // folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("folder")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));
}

}  // namespace
}  // namespace zeltar

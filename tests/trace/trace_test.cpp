// Tests of the trace's pure formatting: escaping, time stamps, error texts, programs.
#include "trace/trace.h"

#include <gtest/gtest.h>

#include <string>

namespace zeltar {
namespace {

struct EscapeCase {
  const char* name;
  std::string text;
  std::string escaped;
};

TEST(TraceTest, EscapesControlBytesOnly) {
  const EscapeCase cases[] = {
      {"plain text stays", "a.txt;docs\\b.txt \"q\"", "a.txt;docs\\b.txt \"q\""},
      {"line ends and tab", "a\r\nb\tc", "a\\r\\nb\\tc"},
      {"other control bytes", std::string("\x01\x1F\x7F", 3) + std::string(1, '\0'),
       "\\x01\\x1F\\x7F\\x00"},
      {"bytes above 0x7F stay", "\x80\xE4\xFF", "\x80\xE4\xFF"},
      {"empty", "", ""},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeTraceText(c.text), c.escaped);
    EXPECT_EQ(EscapeTraceText(c.text).find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(QuoteTraceText(c.text), "\"" + c.escaped + "\"");
  }
}

TEST(TraceTest, FormatsLocalTimeToTheMillisecond) {
  EXPECT_EQ(FormatTraceStamp({2026, 12, 20, 3, 15, 2, 123}), "2026-12-20 03:15:02.123");
  EXPECT_EQ(FormatTraceStamp({1999, 1, 2, 0, 0, 0, 5}), "1999-01-02 00:00:00.005");
  EXPECT_EQ(FormatTraceStamp({2038, 1, 19, 23, 59, 59, 999}), "2038-01-19 23:59:59.999");

  const TraceTime now = CurrentTraceTime();
  EXPECT_GE(now.year, 2024);
  EXPECT_GE(now.millisecond, 0);
  EXPECT_LE(now.millisecond, 999);
  EXPECT_EQ(FormatTraceStamp(now).size(), 23u);
}

TEST(TraceTest, DescribesTheKindAndTheSystemText) {
  EXPECT_EQ(DescribeTraceStatus({platform::Error::kInvalidName, 0}), "invalid name");
  const platform::Status denied{platform::Error::kAccessDenied, 5};
  EXPECT_EQ(DescribeTraceStatus(denied),
            "access denied: " + platform::DescribeNativeError(5) + " (5)");
}

}  // namespace
}  // namespace zeltar

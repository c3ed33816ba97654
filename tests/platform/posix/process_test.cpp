// The POSIX backend's process: the command tail rebuilt from the arguments,
// the signals it ignores and those a started program gets blocked, the memory
// figure from /proc/meminfo and the local clock following TZ.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_test_util.h"
#include "support/scoped_state.h"
#include "support/test_support.h"

namespace zeltar::platform {
namespace {

namespace fs = std::filesystem;
using zeltar::testing::ScopedEnvironment;

TEST(CommandTailTest, RebuiltFromTheArguments) {
  struct TailCase {
    const char* label;
    std::vector<std::string> args;  // after the program name
    std::u16string tail;
  };
  const TailCase cases[] = {
      {"none", {}, u""},
      {"plain", {"x.tar", "/ilist.txt"}, u"x.tar /ilist.txt"},
      {"blank", {"my archive.tar", "/ilist.txt"}, u"\"my archive.tar\" /ilist.txt"},
      {"empty, TAB, comma, semicolon",
       {"", "a\tb", "a,b", "a;b"},
       u"\"\" \"a\tb\" \"a,b\" \"a;b\""},
      {"other characters as they stand", {"a\"b", "\xC3\xA4", "\xFF"}, u"a\"b \u00E4 \xDCFF"},
  };
  for (const TailCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> storage = {"zeltar"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    InitProcess(static_cast<int>(storage.size()), argv.data());
    EXPECT_EQ(CommandTail(), c.tail);
  }
  char name[] = "zeltar";
  char* reset[] = {name, nullptr};
  InitProcess(1, reset);
}

// A started program's signal mask is the run's less the signals that the
// directory watches block: a name in another case in a directory changed
// just now has its lookup watch the directory.
TEST(StartedProgramTest, InheritsNoSignalBlockedByTheWatches) {
  zeltar::testing::ScratchDir dir;
  fs::create_directory(dir.path() / "d");
  zeltar::testing::WriteWholeFile(dir.path() / "d" / "f.txt", "data");
  {
    zeltar::testing::FakeStampClock clock(zeltar::testing::FakeStampClock::kSecond);
    FileHandle file;
    ASSERT_TRUE(OpenFile(testing::Wide(dir.path() / "d" / "F.TXT"), Access::kRead, Share::kRead,
                         Disposition::kOpenExisting, &file)
                    .ok());
    CloseFile(file);
  }
  sigset_t run;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &run), 0);
  ASSERT_EQ(sigismember(&run, SIGIO), 1);
  const fs::path record = dir.path() / "mask.txt";
  std::uint32_t exit_code = 1;
  // cp, which leaves its mask as it got it, copies its own status.
  ASSERT_TRUE(
      RunProcess(u"cp /proc/self/status \"" + testing::Wide(record) + u"\"", &exit_code).ok());
  ASSERT_EQ(exit_code, 0u);
  std::ifstream in(record);
  std::string hex;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SigBlk:")) hex = line.substr(line.find_first_not_of(" \t", 7));
  }
  ASSERT_FALSE(hex.empty());
  const unsigned long long child = std::stoull(hex, nullptr, 16);
  for (int signal = 1; signal <= 64; ++signal) {
    SCOPED_TRACE(signal);
    const bool blocked_in_child = (child >> (signal - 1) & 1) != 0;
    const bool watch_signal = signal == SIGIO || (signal >= SIGRTMIN && signal <= SIGRTMAX);
    EXPECT_EQ(blocked_in_child, !watch_signal && sigismember(&run, signal) == 1);
  }
}

TEST(ConsoleInterruptTest, InterruptsAreIgnored) {
  IgnoreConsoleInterrupts();
  std::raise(SIGINT);  // would end the test program if not ignored
  EXPECT_EQ(std::signal(SIGINT, SIG_IGN), SIG_IGN);
  constexpr int kSigQuit = 3;  // SIGQUIT on Linux
  EXPECT_EQ(std::signal(kSigQuit, SIG_IGN), SIG_IGN);
}

TEST(ConsoleInterruptTest, FileSizeLimitSignalIsIgnored) {
  constexpr int kSigXfsz = 25;  // SIGXFSZ on Linux
  IgnoreFileSizeLimitSignal();
  std::raise(kSigXfsz);  // would end the test program if not ignored
  EXPECT_EQ(std::signal(kSigXfsz, SIG_IGN), SIG_IGN);
}

TEST(SystemInfoTest, AvailableMemoryIsMemAvailableClamped) {
  constexpr std::int64_t kMax = 2147483647;
  std::ifstream meminfo("/proc/meminfo");
  std::int64_t kib = -1;
  for (std::string key; meminfo >> key;) {
    if (key == "MemAvailable:") {
      meminfo >> kib;
      break;
    }
    meminfo.ignore(1 << 10, '\n');
  }
  ASSERT_GE(kib, 0);
  const std::int64_t memory = AvailablePhysicalMemory();
  EXPECT_GE(memory, 0);
  EXPECT_LE(memory, kMax);
  if (kib * 1024 > 2 * kMax) {
    EXPECT_EQ(memory, kMax);
  } else {
    EXPECT_GT(memory, 0);
  }
}

TEST(SystemInfoTest, LocalTimeHonoursTz) {
  struct ZoneCase {
    const char16_t* tz;
    int offset_seconds;  // local minus UTC
  };
  for (const ZoneCase& zone :
       {ZoneCase{u"UTC0", 0}, ZoneCase{u"XYZ-03:30", 12600}, ZoneCase{u"ABC+08", -28800}}) {
    SCOPED_TRACE(fs::path(zone.tz).string());
    ScopedEnvironment tz(u"TZ", zone.tz);
    const std::time_t before = std::time(nullptr);
    const LocalTime local = CurrentLocalTime();
    const std::time_t after = std::time(nullptr);
    using namespace std::chrono;
    const sys_days day =
        year_month_day{year{local.year}, month(local.month), std::chrono::day(local.day)};
    const std::int64_t seconds =
        duration_cast<std::chrono::seconds>(day.time_since_epoch()).count() + local.hour * 3600 +
        local.minute * 60 + local.second - zone.offset_seconds;
    EXPECT_GE(seconds, static_cast<std::int64_t>(before));
    EXPECT_LE(seconds, static_cast<std::int64_t>(after));
  }
}

}  // namespace
}  // namespace zeltar::platform

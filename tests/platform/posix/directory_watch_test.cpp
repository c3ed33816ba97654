// The POSIX backend's directory watches: a listing kept under a watch, for a
// directory whose times prove nothing, follows every change the watch reports,
// also when the signal queue is full and the kernel reports by SIGIO instead.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/platform_test_util.h"
#include "support/scoped_state.h"
#include "support/test_support.h"

namespace zeltar::platform {
namespace {

namespace fs = std::filesystem;
using zeltar::testing::FakeStampClock;
using testing::ReadThroughLayer;
using testing::Wide;
using zeltar::testing::WriteWholeFile;

// RLIMIT_SIGPENDING at 0 while it lives: no real-time signal can be queued.
class FullSignalQueue {
 public:
  FullSignalQueue() {
    ok_ = ::getrlimit(RLIMIT_SIGPENDING, &before_) == 0;
    struct rlimit none = before_;
    none.rlim_cur = 0;
    ok_ = ok_ && ::setrlimit(RLIMIT_SIGPENDING, &none) == 0;
  }
  ~FullSignalQueue() {
    if (ok_) ::setrlimit(RLIMIT_SIGPENDING, &before_);
  }
  FullSignalQueue(const FullSignalQueue&) = delete;
  FullSignalQueue& operator=(const FullSignalQueue&) = delete;
  bool ok() const { return ok_; }

 private:
  struct rlimit before_ = {};
  bool ok_ = false;
};

// Each change keeps the directory's times (the fake clock stamps it within
// the grain), so only the watch can tell the kept listing is stale.
TEST(DirectoryWatchTest, KeptListingFollowsChangesWhetherOrNotTheQueueIsFull) {
  const struct {
    const char* label;
    void (*change)(const fs::path& dir);
    const char* wanted;
    const char* expected;
  } changes[] = {
      {"file made", [](const fs::path& d) { WriteWholeFile(d / "late.txt", "late"); }, "LATE.TXT",
       "late"},
      {"file renamed within",
       [](const fs::path& d) { fs::rename(d / "f1.txt", d / "moved.txt"); }, "MOVED.TXT",
       "data"},
      {"file moved in",
       [](const fs::path& d) {
         WriteWholeFile(d.parent_path() / "outside.txt", "outside");
         fs::rename(d.parent_path() / "outside.txt", d / "inside.txt");
       },
       "INSIDE.TXT", "outside"},
  };
  for (const bool full : {false, true}) {
    for (const auto& change : changes) {
      SCOPED_TRACE(std::string(change.label) + (full ? ", queue full" : ", queue with room"));
      ::zeltar::testing::ScratchDir scratch;
      const fs::path dir = fs::path(scratch.path()) / "d";
      fs::create_directory(dir);
      for (int n = 0; n < 4; ++n) WriteWholeFile(dir / ("f" + std::to_string(n) + ".txt"), "data");
      FakeStampClock clock(FakeStampClock::kSecond);
      clock.StampChangesNow();
      clock.SetAfterTimes(FakeStampClock::Tick());
      const std::u16string base = Wide(dir.string()) + u"/";
      std::optional<FullSignalQueue> queue;
      if (full) {
        queue.emplace();
        ASSERT_TRUE(queue->ok());
      }
      // Read now, under a watch: the directory's times prove nothing.
      EXPECT_EQ(ReadThroughLayer(base + u"F0.TXT"), "data");
      change.change(dir);
      EXPECT_EQ(ReadThroughLayer(base + Wide(change.wanted)), change.expected);
    }
  }
}

}  // namespace
}  // namespace zeltar::platform

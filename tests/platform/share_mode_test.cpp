// Tests of the Windows share-mode rule, within one process and across two.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform_test_util.h"
#include "support/test_support.h"

namespace zeltar::platform {
namespace {

namespace fs = std::filesystem;
using testing::LayerPath;
using testing::ToolFile;
using testing::Wide;
using zeltar::testing::ReadWholeFile;
using zeltar::testing::ScratchDir;
using zeltar::testing::WriteWholeFile;

struct Opener {
  const char* label;
  Access access;
  Share share;
  const char* access_arg;  // as hold_file takes them
  const char* share_arg;
};

constexpr Opener kOpeners[] = {
    {"read/share none", Access::kRead, Share::kNone, "r", "none"},
    {"read/share read", Access::kRead, Share::kRead, "r", "r"},
    {"read/share read+write", Access::kRead, Share::kReadWrite, "r", "rw"},
    {"read+write/share none", Access::kReadWrite, Share::kNone, "rw", "none"},
    {"read+write/share read", Access::kReadWrite, Share::kRead, "rw", "r"},
    {"read+write/share read+write", Access::kReadWrite, Share::kReadWrite, "rw", "rw"},
};

// kAllowed[first][second]: whether a second handle may open while the first is
// open, in the order of kOpeners. This is the Windows rule: the second's access
// within the first's sharing, and the first's access within the second's.
constexpr bool kAllowed[6][6] = {
    {false, false, false, false, false, false}, {false, true, true, false, false, false},
    {false, true, true, false, true, true},     {false, false, false, false, false, false},
    {false, false, true, false, false, false},  {false, false, true, false, false, true},
};

Status OpenAs(const Opener& opener, const fs::path& name, FileHandle* file) {
  return OpenFile(Wide(name), opener.access, opener.share, Disposition::kOpenAlways, file);
}

std::string Describe(const Status& status) {
  return status.ok() ? "ok" : "error " + std::to_string(static_cast<int>(status.error));
}

std::string Expected(bool allowed) {
  return allowed ? "ok" : Describe({Error::kSharingViolation, 0});
}

TEST(ShareModeTest, MatrixWithinOneProcess) {
  ScratchDir dir;
  const fs::path name = dir.path() / "shared.bin";
  WriteWholeFile(name, "contents");
  for (int first = 0; first < 6; ++first) {
    for (int second = 0; second < 6; ++second) {
      SCOPED_TRACE(std::string(kOpeners[first].label) + " then " + kOpeners[second].label);
      FileHandle a, b;
      ASSERT_TRUE(OpenAs(kOpeners[first], name, &a).ok());
      const Status status = OpenAs(kOpeners[second], name, &b);
      EXPECT_EQ(Describe(status), Expected(kAllowed[first][second]));
      EXPECT_EQ(b.valid(), status.ok());
      // Refused by this process's own table of handles, before the locks that
      // stand for other processes are asked.
      EXPECT_EQ(status.by_this_process, !status.ok());
      CloseFile(b);
      CloseFile(a);
      EXPECT_EQ(ReadWholeFile(name), "contents");  // a refused open changes nothing
    }
  }
}

// A handle that only records (the trace) refuses what any handle refuses,
// but not as the run's own: the file can then be opened with writers allowed.
TEST(ShareModeTest, ARecordOnlyHandleRefusesAsAnotherProcessWould) {
  ScratchDir dir;
  const fs::path name = dir.path() / "trace.log";
  FileHandle trace, reader, shared;
  ASSERT_TRUE(OpenAs(kOpeners[5], name, &trace).ok());
  MarkRecordOnlyHandle(trace);
  const Status refused = OpenAs(kOpeners[1], name, &reader);
  EXPECT_EQ(refused.error, Error::kSharingViolation);
  EXPECT_FALSE(refused.by_this_process);
  EXPECT_TRUE(OpenFile(Wide(name), Access::kRead, Share::kReadWriteDelete,
                       Disposition::kOpenExisting, &shared)
                  .ok());
  CloseFile(shared);
  // Another handle of the run still counts as the run's own.
  FileHandle own;
  ASSERT_TRUE(OpenAs(kOpeners[5], name, &own).ok());
  EXPECT_TRUE(OpenAs(kOpeners[1], name, &reader).by_this_process);
  CloseFile(own);
  CloseFile(trace);
}

TEST(ShareModeTest, ClosingOneHandleKeepsTheOthersSharing) {
  ScratchDir dir;
  const fs::path name = dir.path() / "shared.bin";
  FileHandle reader1, reader2, writer;
  ASSERT_TRUE(OpenAs(kOpeners[1], name, &reader1).ok());
  ASSERT_TRUE(OpenAs(kOpeners[1], name, &reader2).ok());
  CloseFile(reader2);
  EXPECT_EQ(OpenAs(kOpeners[5], name, &writer).error, Error::kSharingViolation);
  CloseFile(reader1);
  EXPECT_TRUE(OpenAs(kOpeners[5], name, &writer).ok());
  CloseFile(writer);
}

// hold_file started on its own thread (RunProcess waits for its end): it opens
// `name` as `opener` says, reports, and holds the file while the marker exists.
class ChildOpener {
 public:
  ChildOpener(const ScratchDir& dir, const fs::path& name, const Opener& opener, bool hold)
      : status_file_(dir.path() / ("status" + std::to_string(++count_) + ".txt")),
        marker_(dir.path() / "marker") {
    if (hold) WriteWholeFile(marker_, "");
    const std::u16string command = u"\"" + LayerPath(ToolFile("hold_file")) + u"\" \"" +
                                   Wide(name) + u"\" " + Wide(opener.access_arg) + u" " +
                                   Wide(opener.share_arg) + u" \"" + Wide(status_file_) + u"\" \"" +
                                   Wide(marker_) + u"\"";
    thread_ = std::thread([this, command] {
      std::uint32_t exit_code = 0;
      started_ = RunProcess(command, &exit_code).ok();
      done_ = true;
    });
  }
  ~ChildOpener() {
    fs::remove(marker_);
    thread_.join();
  }

  // What the child's open gave: "ok" or "error N"; empty if it never reported.
  std::string Result() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string text;
    while (std::chrono::steady_clock::now() < give_up) {
      std::error_code error;
      if (fs::exists(status_file_, error)) {
        // On Windows the renaming child may still hold the file for a moment.
        try {
          text = ReadWholeFile(status_file_);
          break;
        } catch (const std::exception&) {
        }
      } else if (done_) {
        // Ended between the look above and this one: its report, if it made
        // one, is there now.
        if (!fs::exists(status_file_, error)) break;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty() && done_ && !started_) return "<not started>";
    return text;
  }

 private:
  fs::path status_file_;
  fs::path marker_;
  static inline int count_ = 0;  // every child reports to a file of its own
  std::atomic<bool> started_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(ShareModeTest, MatrixAcrossProcessesChildFirst) {
  ScratchDir dir;
  const fs::path name = dir.path() / "shared.bin";
  WriteWholeFile(name, "contents");
  for (int first = 0; first < 6; ++first) {
    for (int second = 0; second < 6; ++second) {
      SCOPED_TRACE(std::string("child ") + kOpeners[first].label + ", then " +
                   kOpeners[second].label);
      ChildOpener child(dir, name, kOpeners[first], /*hold=*/true);
      ASSERT_EQ(child.Result(), "ok");
      FileHandle file;
      EXPECT_EQ(Describe(OpenAs(kOpeners[second], name, &file)), Expected(kAllowed[first][second]));
      CloseFile(file);
    }
  }
  EXPECT_EQ(ReadWholeFile(name), "contents");
}

TEST(ShareModeTest, MatrixAcrossProcessesChildSecond) {
  ScratchDir dir;
  const fs::path name = dir.path() / "shared.bin";
  WriteWholeFile(name, "contents");
  for (int first = 0; first < 6; ++first) {
    FileHandle file;
    ASSERT_TRUE(OpenAs(kOpeners[first], name, &file).ok());
    for (int second = 0; second < 6; ++second) {
      SCOPED_TRACE(std::string(kOpeners[first].label) + ", then child " + kOpeners[second].label);
      ChildOpener child(dir, name, kOpeners[second], /*hold=*/false);
      EXPECT_EQ(child.Result(), Expected(kAllowed[first][second]));
    }
    CloseFile(file);
  }
  EXPECT_EQ(ReadWholeFile(name), "contents");
}

TEST(ShareModeTest, ClosingOneHandleKeepsTheOthersSharingForOtherProcesses) {
  ScratchDir dir;
  const fs::path name = dir.path() / "shared.bin";
  WriteWholeFile(name, "contents");
  FileHandle reader1, reader2;
  ASSERT_TRUE(OpenAs(kOpeners[1], name, &reader1).ok());
  ASSERT_TRUE(OpenAs(kOpeners[1], name, &reader2).ok());
  CloseFile(reader2);  // a plain fcntl() lock would be dropped for reader1 here too
  {
    ChildOpener child(dir, name, kOpeners[5], /*hold=*/false);
    EXPECT_EQ(child.Result(), Expected(false));
  }
  CloseFile(reader1);
  ChildOpener child(dir, name, kOpeners[5], /*hold=*/false);
  EXPECT_EQ(child.Result(), "ok");
}

// A refusal says whether a handle of this process refuses it: only another
// process's handle can go away while the archive's open is retried. Each case
// is refused from a different side of the rule: the new handle's access outside
// the holder's sharing, or the holder's access outside the new handle's.
struct Refusal {
  int holder;  // index into kOpeners
  int opener;
};
constexpr Refusal kRefusals[] = {
    {0, 2},  // read/share none, then read/share read+write
    {1, 5},  // read/share read, then read+write/share read+write
    {2, 0},  // read/share read+write, then read/share none
    {3, 4},  // read+write/share none, then read+write/share read
    {4, 1},  // read+write/share read, then read/share read
    {5, 1},  // read+write/share read+write, then read/share read
};

TEST(ShareModeTest, RefusalTellsThisProcessFromAnother) {
  ScratchDir dir;
  const fs::path name = dir.path() / "shared.bin";
  WriteWholeFile(name, "contents");
  for (const Refusal& refusal : kRefusals) {
    const Opener& holder = kOpeners[refusal.holder];
    const Opener& opener = kOpeners[refusal.opener];
    SCOPED_TRACE(std::string(holder.label) + ", then " + opener.label);
    ASSERT_FALSE(kAllowed[refusal.holder][refusal.opener]);
    {
      FileHandle mine;
      ASSERT_TRUE(OpenAs(holder, name, &mine).ok());
      FileHandle file;
      const Status status = OpenAs(opener, name, &file);
      EXPECT_EQ(status.error, Error::kSharingViolation);
      EXPECT_TRUE(status.by_this_process);
      CloseFile(mine);
    }
    ChildOpener child(dir, name, holder, /*hold=*/true);
    ASSERT_EQ(child.Result(), "ok");
    FileHandle file;
    const Status status = OpenAs(opener, name, &file);
    EXPECT_EQ(status.error, Error::kSharingViolation);
    EXPECT_FALSE(status.by_this_process);
  }
}

}  // namespace
}  // namespace zeltar::platform

// Names resolved through a chain of kept directory listings: once every
// directory of the path is watched and quiet, one check of the watches stands
// for a stat per directory, and whatever those stats would have caught
// between two lookups is still caught: a new exact-case name at any level, a
// directory of the chain replaced, a mount over one, a full signal queue.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/posix/internal.h"
#include "support/scoped_state.h"
#include "support/test_support.h"

namespace zeltar::platform::posix {
namespace {

namespace fs = std::filesystem;
using ::zeltar::testing::FakeStampClock;
using ::zeltar::testing::WriteWholeFile;

// The working directory moved into `dir` for the test's time, once: the
// program never moves it, and the listings of "." it keeps are of one folder.
class InDirectory {
 public:
  explicit InDirectory(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(saved_); }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  fs::path saved_;
};

// How the directories' states are told: natively, or by the fake clock
// before its stamps prove anything (each listing watched before it is read)
// or after (watched once it is used again). Under the fake clock a change
// keeps the times its directory shows until Stamp(), as within one tick of a
// coarse file system: only the watches can tell it then.
struct Setting {
  const char* label;
  std::optional<std::int64_t> offset;
};
const Setting kSettings[] = {
    {"native", std::nullopt},
    {"fake clock, states unproved", 0},
    {"fake clock, states proved", 3 * FakeStampClock::kSecond},
};

// Made between two lookups: `written` + "F0000n.TXT" resolves to
// `before` + "f0000n.txt" until the change, `written` + "F00001.TXT" to
// `expected` after it. Folders are relative to the case's own.
struct Change {
  const char* label;
  std::function<void(const fs::path& top)> apply;
  const char* written;   // a folder under the case's, or "/..." under its absolute path
  const char* expected;  // F00001.TXT in `written` after the change, under the case's folder
  const char* before = "w6b/d000/";
  bool chained = true;   // the lookups before the change go without a stat
  bool mounts = false;   // needs a mount allowed; undone after the case
};

void MakeTree(const fs::path& top, const std::string& file, const char* text) {
  fs::create_directories(fs::path(top / file).parent_path());
  WriteWholeFile(top / file, text);
}

// Whether this process may mount a file system (root, outside a locked
// container): tried on `dir`, and undone.
bool MountsAllowed(const fs::path& dir) {
  fs::create_directory(dir);
  if (::geteuid() != 0 || ::mount("none", dir.c_str(), "tmpfs", 0, nullptr) != 0) return false;
  ::umount2(dir.c_str(), MNT_DETACH);
  return true;
}

const Change kChanges[] = {
    {"exact file made in the last folder",
     [](const fs::path& top) { MakeTree(top, "w6b/d000/F00001.TXT", "x"); },
     "W6B/D000/", "w6b/d000/F00001.TXT"},
    {"exact folder made in the middle",
     [](const fs::path& top) { MakeTree(top, "w6b/D000/F00001.TXT", "x"); },
     "W6B/D000/", "w6b/D000/F00001.TXT"},
    {"exact folder made in the first",
     [](const fs::path& top) { MakeTree(top, "W6B/D000/F00001.TXT", "x"); },
     "W6B/D000/", "W6B/D000/F00001.TXT"},
    {"last folder replaced",
     [](const fs::path& top) {
       fs::rename(top / "w6b/d000", top / "w6b/gone");
       MakeTree(top, "w6b/d000/F00001.Txt", "x");
     },
     "W6B/D000/", "w6b/d000/F00001.Txt"},
    {"middle folder replaced",
     [](const fs::path& top) {
       fs::rename(top / "w6b", top / "gone");
       MakeTree(top, "w6b/d000/F00001.Txt", "x");
     },
     "W6B/D000/", "w6b/d000/F00001.Txt"},
    {"middle folder replaced, the folders above it found as written",
     [](const fs::path& top) {
       fs::rename(top / "w6b", top / "gone");
       MakeTree(top, "w6b/d000/F00001.Txt", "x");
     },
     "/w6b/D000/", "w6b/d000/F00001.Txt", "w6b/d000/", false},
    {"folder behind a link replaced",
     [](const fs::path& top) {
       fs::rename(top / "w6b/d000", top / "w6b/gone");
       MakeTree(top, "w6b/d000/F00001.Txt", "x");
     },
     "LINK/", "link/F00001.Txt", "link/", false},
    {"exact file made with the signal queue full",
     [](const fs::path& top) {
       struct rlimit saved;
       ASSERT_EQ(::getrlimit(RLIMIT_SIGPENDING, &saved), 0);
       struct rlimit none = saved;
       none.rlim_cur = 0;
       ASSERT_EQ(::setrlimit(RLIMIT_SIGPENDING, &none), 0);
       MakeTree(top, "w6b/d000/F00001.TXT", "x");
       ASSERT_EQ(::setrlimit(RLIMIT_SIGPENDING, &saved), 0);
     },
     "W6B/D000/", "w6b/d000/F00001.TXT"},
    {"file system mounted over the last folder",
     [](const fs::path& top) {
       ASSERT_EQ(::mount("none", (top / "w6b/d000").c_str(), "tmpfs", 0, nullptr), 0);
       MakeTree(top, "w6b/d000/F00001.Txt", "x");
     },
     "W6B/D000/", "w6b/d000/F00001.Txt", "w6b/d000/", true, true},
};

TEST(NameChainTest, ChangesBetweenTwoLookupsShow) {
  ::zeltar::testing::ScratchDir scratch;
  InDirectory in(scratch.path());
  int number = 0;
  for (const Setting& setting : kSettings) {
    for (const Change& change : kChanges) {
      SCOPED_TRACE(std::string(setting.label) + ": " + change.label);
      if (change.mounts && !MountsAllowed(scratch.path() / "probe")) {
        std::printf("skipped, no mount allowed here: %s\n", change.label);
        continue;
      }
      std::optional<FakeStampClock> clock;
      const auto stamp = [&] {
        if (!clock) return;
        clock->StampChangesNow();
        clock->SetAfterTimes(*setting.offset + FakeStampClock::Tick());
      };
      if (setting.offset) clock.emplace(FakeStampClock::kSecond);
      const std::string folder = "c" + std::to_string(number++);
      const fs::path top = scratch.path() / folder;
      for (int n = 1; n <= 4; ++n) {
        MakeTree(top, "w6b/d000/f0000" + std::to_string(n) + ".txt", "lower");
      }
      fs::create_directory_symlink("w6b/d000", top / "link");
      stamp();
      // Upper case all the way, the folder's own name too; or absolute.
      const auto name = [&](const std::string& written) {
        return written[0] == '/' ? scratch.path().string() + "/" + folder + written
                                 : "C" + folder.substr(1) + "/" + written;
      };
      const auto resolve = [&](const std::string& written) {
        const std::string path = name(written);
        return ResolvePath(std::u16string(path.begin(), path.end()));
      };
      const std::string base = change.written[0] == '/' ? scratch.path().string() + "/" : "";
      // Read, watched (a listing whose state proves changes once used often)
      // and shown by a stat in the first rounds; the last on one check.
      constexpr int kRounds = 12;
      for (int round = 0; round < kRounds; ++round) {
        const std::uint64_t before = DirectoryStats();
        for (int n = 1; n <= 4; ++n) {
          const std::string digit = std::to_string(n);
          EXPECT_EQ(resolve(change.written + ("F0000" + digit + ".TXT")),
                    base + folder + "/" + change.before + "f0000" + digit + ".txt");
        }
        if (round == kRounds - 1 && change.chained) {
          EXPECT_EQ(DirectoryStats() - before, 0u);
        }
      }
      change.apply(top);
      stamp();
      for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(resolve(change.written + std::string("F00001.TXT")),
                  base + folder + "/" + change.expected);
      }
      if (change.mounts) ::umount2((top / "w6b/d000").c_str(), MNT_DETACH);
    }
  }
}

// Once the run's entries are done the watches end: a listing whose state
// proves later changes stays, read no more and told by its stat, and a
// change shows.
TEST(NameChainTest, ListingsTheirStatesProveOutlastTheWatches) {
  ::zeltar::testing::ScratchDir scratch;
  InDirectory in(scratch.path());
  FakeStampClock clock(FakeStampClock::kSecond);
  const auto stamp = [&] {
    clock.StampChangesNow();
    clock.SetAfterTimes(3 * FakeStampClock::kSecond + FakeStampClock::Tick());
  };
  MakeTree(scratch.path(), "w6b/d000/f00001.txt", "lower");
  stamp();
  for (int n = 0; n < 48; ++n) ASSERT_EQ(ResolvePath(u"W6B/D000/F00001.TXT"), "w6b/d000/f00001.txt");
  EndChangeWatches();
  const std::uint64_t reads = DirectoryReads();
  const std::uint64_t stats = DirectoryStats();
  EXPECT_EQ(ResolvePath(u"W6B/D000/F00001.TXT"), "w6b/d000/f00001.txt");
  EXPECT_EQ(DirectoryReads(), reads);
  EXPECT_EQ(DirectoryStats() - stats, 3u);
  MakeTree(scratch.path(), "w6b/d000/F00001.TXT", "exact");
  stamp();
  EXPECT_EQ(ResolvePath(u"W6B/D000/F00001.TXT"), "w6b/d000/F00001.TXT");
}

}  // namespace
}  // namespace zeltar::platform::posix

// Names resolved in another case and sources that change, where a directory's
// stamps may stay as they are through a change: each run of entries gives
// what it gives without any kept listing, at and around the moment the
// stamps can show a change, on coarse and network file systems alike (the
// fake stamp clock), and natively on a file system with coarse stamps when
// ZELTAR_COARSE_DIR names a folder on one (tests/tar/test_coarse_stamps.py
// mounts such a file system).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "support/fresh_scan.h"
#include "support/scoped_state.h"
#include "support/tar_blocks.h"
#include "support/test_support.h"
#include "tar/append.h"

namespace zeltar {
namespace {

namespace fs = std::filesystem;
using testing::FakeStampClock;
using testing::ReadWholeFile;
using testing::WriteWholeFile;

// The entries of an archive this archiver wrote: name and data, in order.
std::vector<std::pair<std::string, std::string>> Entries(const std::string& archive) {
  const std::string bytes = ReadWholeFile(archive);
  std::vector<std::pair<std::string, std::string>> entries;
  for (std::size_t at = 0; at + 512 <= bytes.size() && bytes[at] != '\0';) {
    const std::size_t size = std::stoull(bytes.substr(at + 124, 12), nullptr, 8);
    entries.emplace_back(testing::NameAt(bytes, at), bytes.substr(at + 512, size));
    at += 512 + (size + 511) / 512 * 512;
  }
  return entries;
}

std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Where the stamps come from: the fake clock, at `offset` after the times of
// the last change, or (native) the file system of ZELTAR_COARSE_DIR.
struct Setting {
  const char* label;
  std::int64_t grain = 1;
  bool network = false;
  std::int64_t offset = 0;  // plus the backend's tick
  bool native = false;
};

// One case's world: a scratch folder, and the fake clock unless native. Every
// change, the program's and the test's, is followed by Stamp(): the fake
// clock then gives it the times a coarse file system gives at worst, and the
// next step comes the setting's offset and a tick after those times.
class World {
 public:
  explicit World(const Setting& setting) {
    fs::path base = fs::temp_directory_path();
    if (setting.native) base = std::getenv("ZELTAR_COARSE_DIR");
    std::random_device random;
    dir_ = base / ("zeltar-coarse-" + std::to_string(random()));
    fs::create_directories(dir_);
    if (!setting.native) {
      clock_.emplace(setting.grain, setting.network);
      offset_ = setting.offset;
      network_ = setting.network;
      clock_->StampChangesNow();
      Stamp();
    }
  }
  ~World() {
    clock_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // A change made now, and the next step the setting's offset after it. A
  // network file system's client answers with the times it cached: the
  // change does not show.
  void Stamp() {
    if (!clock_) return;
    if (!network_) clock_->StampChangesNow();
    clock_->SetAfterTimes(offset_ + FakeStampClock::Tick());
  }
  std::string File(const std::string& name) const { return (dir_ / name).string(); }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  std::optional<FakeStampClock> clock_;
  std::int64_t offset_ = 0;
  bool network_ = false;
};

std::vector<Setting> Settings() {
  constexpr std::int64_t kSecond = FakeStampClock::kSecond;
  std::vector<Setting> settings = {
      {"fine stamps, within the tick", 1, false, -1},
      {"fine stamps, a tick on", 1, false, 0},
      {"one-second stamps, within the second", kSecond, false, kSecond / 2 - kSecond},
      {"one-second stamps, just within grain and tick", kSecond, false, -1},
      {"one-second stamps, a grain and a tick on", kSecond, false, 0},
      {"FAT, just within grain and tick", 2 * kSecond, false, -1},
      {"FAT, a grain and a tick on", 2 * kSecond, false, 0},
      {"network, an hour on", 1, true, 3600 * kSecond},
  };
  for (Setting& setting : settings) setting.offset += setting.grain;
  if (std::getenv("ZELTAR_COARSE_DIR") != nullptr) settings.push_back({"native", 1, false, 0, true});
  return settings;
}

// A list naming a new file and then the same name in another case: one file.
TEST(CoarseStamps, NameInAnotherCaseFindsTheFileJustCreated) {
  for (const Setting& setting : Settings()) {
    SCOPED_TRACE(setting.label);
    World world(setting);
    fs::create_directory(world.dir() / "d");
    world.Stamp();
    const std::string archive = world.File("a.tar");
    AppendTarEntry(archive, world.File("d/NEW.TXT") + ";first");
    world.Stamp();
    AppendTarEntry(archive, world.File("d/new.txt") + ";second");
    world.Stamp();
    EXPECT_EQ(Listing(world.dir() / "d"), std::vector<std::string>{"NEW.TXT"});
    EXPECT_EQ(Entries(archive).size(), 2u);
  }
}

// A directory read while its times prove nothing (names in another case,
// right after it changed) is watched; a file made then, whose making its
// times do not show, is found all the same, in whatever case it is named.
TEST(CoarseStamps, DirectoryReadOftenIsWatched) {
  for (const Setting& setting : Settings()) {
    SCOPED_TRACE(setting.label);
    World world(setting);
    fs::create_directory(world.dir() / "d");
    for (int n = 0; n < 12; ++n) {
      WriteWholeFile(world.dir() / "d" / ("f" + std::to_string(n) + ".txt"), "data");
    }
    world.Stamp();
    const std::string archive = world.File("a.tar");
    for (int n = 0; n < 12; ++n) {
      AppendTarEntry(archive, world.File("d/F" + std::to_string(n) + ".TXT") + ";f");
    }
    WriteWholeFile(world.dir() / "d/LATE.TXT", "late");
    world.Stamp();
    AppendTarEntry(archive, world.File("d/late.txt") + ";late");
    world.Stamp();
    const std::vector<std::string> names = Listing(world.dir() / "d");
    EXPECT_EQ(std::count(names.begin(), names.end(), "late.txt"), 0);
    EXPECT_EQ(names.size(), 13u);
    const auto entries = Entries(archive);
    ASSERT_EQ(entries.size(), 13u);
    EXPECT_EQ(entries[12], (std::pair<std::string, std::string>{"late", "late"}));
  }
}

// Names in another case in a directory changed just now: its listing is read
// for the first of them and not again until the directory changes; on a
// network file system, where nothing proves a kept listing, once per name.
TEST(CoarseStamps, ListingIsReadOncePerChange) {
  if (platform::BackendName() != "posix") GTEST_SKIP() << "only the POSIX backend counts its reads";
  for (const Setting& setting : Settings()) {
    SCOPED_TRACE(setting.label);
    World world(setting);
    fs::create_directory(world.dir() / "d");
    for (int n = 0; n < 10; ++n) {
      WriteWholeFile(world.dir() / "d" / ("f" + std::to_string(n) + ".txt"), "data");
    }
    WriteWholeFile(world.dir() / "first.txt", "first");
    world.Stamp();
    // The archive made first: a name that is missing is looked for in its directory.
    const std::string archive = world.File("a.tar");
    AppendTarEntry(archive, world.File("first.txt") + ";first");
    world.Stamp();
    const auto reads_for_names = [&](int first, int count) {
      const std::uint64_t before = platform::DirectoryReads();
      for (int n = first; n < first + count; ++n) {
        AppendTarEntry(archive, world.File("d/F" + std::to_string(n) + ".TXT") + ";f");
      }
      return platform::DirectoryReads() - before;
    };
    const std::uint64_t per_change = setting.network ? 5 : 1;
    EXPECT_EQ(reads_for_names(0, 5), per_change);
    WriteWholeFile(world.dir() / "d/new.txt", "new");
    world.Stamp();
    EXPECT_EQ(reads_for_names(5, 5), per_change);
    EXPECT_EQ(Entries(archive).size(), 11u);
  }
}

// A log rotated between two entries of one run: renamed away, the listing
// read meanwhile (for another name in another case), and a new file made
// under the old name. Its entry holds the new file's data, and no empty
// file is made beside it.
TEST(CoarseStamps, RotatedLogIsArchivedWithItsData) {
  for (const Setting& setting : Settings()) {
    SCOPED_TRACE(setting.label);
    World world(setting);
    fs::create_directory(world.dir() / "d");
    WriteWholeFile(world.dir() / "d/other.txt", "other");
    WriteWholeFile(world.dir() / "d/app.log", "old lines\n");
    world.Stamp();
    const std::string archive = world.File("a.tar");
    fs::rename(world.dir() / "d/app.log", world.dir() / "d/app.log.1");
    world.Stamp();
    AppendTarEntry(archive, world.File("d/OTHER.TXT") + ";other");
    world.Stamp();
    WriteWholeFile(world.dir() / "d/app.log", "new lines\n");
    world.Stamp();
    AppendTarEntry(archive, world.File("d/APP.LOG") + ";log");
    world.Stamp();
    EXPECT_EQ(Listing(world.dir() / "d"),
              (std::vector<std::string>{"app.log", "app.log.1", "other.txt"}));
    const auto entries = Entries(archive);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"log", "new lines\n"}));
  }
}

// Another program changes the archive in place between two entries of a
// run, as soon as the second is written: the second entry's size now takes
// its data over the end marker to the end of the file. The next entry lands
// where a scan from scratch puts the end, never at the end remembered. (A
// network file system's client may hide such a change behind the times it
// cached: there the run keeps its own end while the stamps are equal.)
TEST(CoarseStamps, ArchiveChangedInPlaceBetweenEntriesIsScannedAgain) {
  for (const Setting& setting : Settings()) {
    if (setting.network) continue;
    SCOPED_TRACE(setting.label);
    World world(setting);
    WriteWholeFile(world.File("a"), std::string(700, 'a'));
    WriteWholeFile(world.File("b"), "bbbbb");
    WriteWholeFile(world.File("next"), "next data");
    world.Stamp();
    const std::string archive = world.File("a.tar");
    AppendTarEntry(archive, world.File("a") + ";a");
    world.Stamp();
    AppendTarEntry(archive, world.File("b") + ";b");
    world.Stamp();
    {
      std::fstream out(archive, std::ios::in | std::ios::out | std::ios::binary);
      out.seekp(1536);
      out << testing::Resized(ReadWholeFile(archive), 1536, 1100);
    }
    world.Stamp();
    ASSERT_EQ(testing::ScannedEnd(archive), std::optional<std::int64_t>(3584));
    AppendTarEntry(archive, world.File("next") + ";next");
    world.Stamp();
    const auto entries = Entries(archive);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2], (std::pair<std::string, std::string>{"next", "next data"}));
  }
}

// A source rewritten in place after the copy has read a fill and before that
// fill reaches the archive (at the archive's first write); on a network file
// system the copy from file to file refused, as where the system has none,
// so that a read comes before the write there too. A copy through the
// system's pipe would carry the rewritten pages where a read took the bytes
// as they were: where the source's times cannot show the change, the entry holds the
// bytes as read; where they can, the change is seen and the entry holds one
// whole version of the source, never a mix.
TEST(CoarseStamps, SourceRewrittenDuringTheCopyIsArchivedAsRead) {
  for (const Setting& setting : Settings()) {
    if (setting.native) continue;
    SCOPED_TRACE(setting.label);
    World world(setting);
    const std::string source = world.File("big.bin");
    const std::string original(100000, 'o');
    const std::string rewritten(100000, 'W');
    WriteWholeFile(source, original);
    world.Stamp();
    struct Rewrite {
      World* world;
      std::string source;
      std::string bytes;
      bool done = false;
    } rewrite{&world, source, rewritten};
    {
      testing::RefusedFirstRead refusal;
      refusal.next = [](platform::SysOp op, platform::FileHandle,
                        void* context) -> platform::Fault {
        auto* r = static_cast<Rewrite*>(context);
        if (op == platform::SysOp::kWrite && !r->done) {
          r->done = true;
          std::fstream out(r->source, std::ios::in | std::ios::out | std::ios::binary);
          out << r->bytes;
          out.close();
          r->world->Stamp();
        }
        return {};
      };
      refusal.next_context = &rewrite;
      testing::ScopedFaultHook hook(
          setting.network ? testing::RefusedFirstRead::Hook : refusal.next,
          setting.network ? static_cast<void*>(&refusal) : static_cast<void*>(&rewrite));
      AppendTarEntry(world.File("a.tar"), source + ";big");
    }
    ASSERT_TRUE(rewrite.done);
    const auto entries = Entries(world.File("a.tar"));
    ASSERT_EQ(entries.size(), 1u);
    if (setting.offset < setting.grain || setting.network) {
      EXPECT_EQ(entries[0].second, original);
    } else {
      EXPECT_TRUE(entries[0].second == original || entries[0].second == rewritten);
    }
  }
}

// A source on a network file system rewritten in place just before the k-th
// read of the copy from file to file, for every k, although the source's
// times cannot show it: each call
// takes the bytes as they are then, as a read does, and nothing after it can
// reach them. The entry is the original up to where the change came, the
// rewritten source behind it, and the original itself where no read followed.
TEST(CoarseStamps, SourceRewrittenBetweenKernelCopiesIsArchivedAsRead) {
  if (platform::BackendName() != "posix") GTEST_SKIP() << "only the POSIX backend copies so";
  struct Rewrite {
    World* world = nullptr;
    std::string source;
    int before_read = 0;  // 0: count the reads of the source only
    platform::FileHandle handle;
    int reads = 0;
  };
  const auto hook = [](platform::SysOp op, platform::FileHandle file, void* context) {
    auto* r = static_cast<Rewrite*>(context);
    if (op == platform::SysOp::kSize) r->handle = file;
    if (op == platform::SysOp::kRead && r->handle.valid() && file.value == r->handle.value &&
        ++r->reads == r->before_read) {
      std::fstream out(r->source, std::ios::in | std::ios::out | std::ios::binary);
      out << std::string(100000, 'W');
      out.close();
      r->world->Stamp();
    }
    return platform::Fault{};
  };
  for (const Setting& setting : Settings()) {
    if (setting.native || !setting.network) continue;
    SCOPED_TRACE(setting.label);
    World world(setting);
    const std::string source = world.File("big.bin");
    const std::string original(100000, 'o');
    Rewrite count{&world, source, 0, {}, 0};
    WriteWholeFile(source, original);
    world.Stamp();
    {
      testing::ScopedFaultHook counting(hook, &count);
      AppendTarEntry(world.File("count.tar"), source + ";big");
    }
    ASSERT_GE(count.reads, 2) << "the copy takes several reads";
    std::size_t kept_before = 0;
    for (int k = 1; k <= count.reads + 1; ++k) {
      SCOPED_TRACE("before read " + std::to_string(k));
      WriteWholeFile(source, original);
      world.Stamp();
      Rewrite rewrite{&world, source, k, {}, 0};
      const std::string archive = world.File("a" + std::to_string(k) + ".tar");
      {
        testing::ScopedFaultHook rewriting(hook, &rewrite);
        AppendTarEntry(archive, source + ";big");
      }
      const auto entries = Entries(archive);
      ASSERT_EQ(entries.size(), 1u);
      const std::string& body = entries[0].second;
      ASSERT_EQ(body.size(), original.size());
      const std::size_t kept = body.find('W') == std::string::npos ? body.size() : body.find('W');
      EXPECT_EQ(body.substr(0, kept), original.substr(0, kept));
      EXPECT_EQ(body.substr(kept), std::string(body.size() - kept, 'W'));
      if (k == 1) {
        EXPECT_EQ(kept, 0u);
      } else {
        EXPECT_GT(kept, kept_before) << "a later change keeps more of the original";
      }
      if (k == count.reads + 1) {
        EXPECT_EQ(body, original);
      }
      kept_before = kept;
    }
  }
}

}  // namespace
}  // namespace zeltar

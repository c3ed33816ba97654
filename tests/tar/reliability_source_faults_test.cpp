// A source that fails while it is copied gives no entry, never one with made-up data.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/platform.h"
#include "support/scoped_state.h"
#include "support/tar_blocks.h"
#include "support/test_support.h"
#include "tar/append.h"
#include "tar/header.h"

namespace zeltar {
namespace {

using testing::Data;
using testing::NameAt;
using testing::ReadWholeFile;
using testing::ScratchDir;
using testing::WriteWholeFile;

// Fails the source's length query, or its n-th read. The source is the one
// handle whose length is asked for.
struct SourceFault {
  bool fail_size = false;
  int fail_read = 0;  // 1 = the first read of the source
  platform::FileHandle source;
  int reads = 0;
  bool failed = false;
};

platform::Fault FailSource(platform::SysOp op, platform::FileHandle file, void* context) {
  auto* fault = static_cast<SourceFault*>(context);
  if (op == platform::SysOp::kSize) {
    fault->source = file;
    if (fault->fail_size) {
      fault->failed = true;
      return platform::Status{platform::Error::kIo, 5};
    }
  }
  if (op == platform::SysOp::kRead && fault->source.valid() && file.value == fault->source.value &&
      ++fault->reads == fault->fail_read) {
    fault->failed = true;
    return platform::Status{platform::Error::kIo, 5};
  }
  return {};
}

TEST(ReliabilitySourceFaults, FailingSourceLeavesNoEntryAndTheNextAppendLandsInItsPlace) {
  const struct {
    const char* label;
    bool fail_size;
    int fail_read;
    std::size_t size = 100000;  // four chunks of 32767
    bool network = false;       // copied file to file inside the system
  } cases[] = {
      {"length query fails", true, 0},
      {"first read fails", false, 1},
      {"second read fails", false, 2},
      {"last read fails", false, 4},
      {"the one read of a one-chunk source fails", false, 1, 2000},
      {"first read fails, network", false, 1, 100000, true},
      {"second read fails, network", false, 2, 100000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<testing::FakeStampClock> clock;
    if (c.network) clock.emplace(1, true);
    ScratchDir dir;
    const std::string archive = dir.File("a.tar");
    WriteWholeFile(dir.File("old"), Data(700));
    WriteWholeFile(dir.File("src"), Data(c.size));
    AppendTarEntry(archive, dir.File("old") + ";old");
    const std::string before = ReadWholeFile(archive);
    const std::size_t end = 512 + 1024;  // where the old entry ends

    SourceFault fault;
    fault.fail_size = c.fail_size;
    fault.fail_read = c.fail_read;
    testing::ScopedFaultHook fault_hook(FailSource, &fault);
    AppendTarEntry(archive, dir.File("src") + ";new");
    fault_hook.Clear();
    ASSERT_TRUE(fault.failed);

    const std::string after = ReadWholeFile(archive);
    ASSERT_GE(after.size(), before.size());
    EXPECT_EQ(after.substr(0, end), before.substr(0, end));
    EXPECT_EQ(after.substr(end, 512), std::string(512, '\0')) << "no header for the entry";

    AppendTarEntry(archive, dir.File("src") + ";again");
    const std::string again = ReadWholeFile(archive);
    EXPECT_EQ(NameAt(again, end), "again");
    EXPECT_EQ(again.substr(end + 512, c.size), Data(c.size));
  }
}

}  // namespace
}  // namespace zeltar

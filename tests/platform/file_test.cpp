// Tests of the file operations: errors, names, positions, sizes and the fault seam.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform_test_util.h"
#include "support/scoped_state.h"
#include "support/test_support.h"

namespace zeltar::platform {
namespace {

namespace fs = std::filesystem;
using testing::Wide;
using zeltar::testing::ReadWholeFile;
using zeltar::testing::ScratchDir;
using zeltar::testing::WriteWholeFile;

// Leaves out the trailing optional arguments of OpenFile. LengthLearntWithTheOpen needs the last
// of them, the length, and so calls OpenFile itself.
Status Open(const std::u16string& name, Access access, Share share, Disposition disposition,
            FileHandle* file) {
  return OpenFile(name, access, share, disposition, file);
}

// Rewinds first, so the result does not depend on where earlier reads or writes left the position.
// One read of at most 4096 bytes is made, so a longer file comes back cut without an error; keep
// test contents below that. The handle stays the caller's to close, with its position moved to the
// end of what was read.
std::string ReadAll(FileHandle file) {
  std::string text(4096, '\0');
  std::size_t got = 0;
  EXPECT_TRUE(SeekFile(file, 0).ok());
  EXPECT_TRUE(ReadFile(file, text.data(), text.size(), &got).ok());
  text.resize(got);
  return text;
}

// Opens `name` for reading and gives its bytes, or "<error N>".
std::string ReadThroughLayer(const std::u16string& name) {
  FileHandle file;
  const Status status =
      Open(name, Access::kRead, Share::kReadWrite, Disposition::kOpenExisting, &file);
  // The error goes into the returned text, so a comparison with the expected contents fails with
  // the error number in its message.
  if (!status.ok()) return "<error " + std::to_string(static_cast<int>(status.error)) + ">";
  std::string text = ReadAll(file);
  CloseFile(file);
  return text;
}

// One row of the failure table: how a name is opened and the error it must give.
struct ErrorCase {
  const char* label;
  std::string name;  // under the scratch directory
  Access access;
  Disposition disposition;
  Error expected;
};

TEST(OpenFileTest, FailuresAreDistinctAndCreateNothing) {
  ScratchDir dir;
  fs::create_directory(dir.path() / "sub");
  WriteWholeFile(dir.path() / "held.txt", "held");
  FileHandle holder;
  // The holder shares nothing, which is what makes the later open of held.txt a sharing violation.
  // It has to stay open until the loop is done.
  ASSERT_TRUE(Open(Wide(dir.path() / "held.txt"), Access::kRead, Share::kNone,
                   Disposition::kOpenExisting, &holder)
                  .ok());
  // The rows separate a missing last component (kNotFound) from a missing parent (kPathNotFound).
  // Several use kOpenAlways, which would create a file if the refusal came too late; the listing
  // at the end would then show it.
  const ErrorCase cases[] = {
      {"missing file", "missing.txt", Access::kRead, Disposition::kOpenExisting, Error::kNotFound},
      {"missing directory", "nodir/x.txt", Access::kRead, Disposition::kOpenExisting,
       Error::kPathNotFound},
      {"missing directory, open always", "nodir/x.txt", Access::kReadWrite,
       Disposition::kOpenAlways, Error::kPathNotFound},
      {"directory for reading", "sub", Access::kRead, Disposition::kOpenExisting,
       Error::kAccessDenied},
      {"directory for writing, open always", "sub", Access::kReadWrite, Disposition::kOpenAlways,
       Error::kAccessDenied},
      {"sharing violation", "held.txt", Access::kRead, Disposition::kOpenAlways,
       Error::kSharingViolation},
      {"wildcard", "a*b.txt", Access::kReadWrite, Disposition::kOpenAlways, Error::kInvalidName},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.label);
    FileHandle file;
    // Sharing everything here leaves the holder's kNone as the only cause of a sharing conflict.
    const Status status =
        Open(Wide(dir.path() / c.name), c.access, Share::kReadWrite, c.disposition, &file);
    EXPECT_EQ(status.error, c.expected);
    EXPECT_FALSE(file.valid());
  }
  // Closed before the contents are checked below, since a handle that shares nothing can refuse
  // that read too.
  CloseFile(holder);
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    entries.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"held.txt", "sub"}));
  EXPECT_EQ(ReadWholeFile(dir.path() / "held.txt"), "held");
}

// Names are checked and converted several units at a time: a wildcard or a
// backslash at every place of a name, and a non-ASCII unit in front of or
// behind a wildcard, must each count wherever they stand.
TEST(OpenFileTest, EveryUnitOfANameCountsWhereverItStands) {
  ScratchDir dir;
  // Lengths 1 to 9 give 45 pairs of length and position, so 90 wildcard names are tried, each with
  // a single bad unit among plain letters.
  for (std::size_t length = 1; length <= 9; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const char16_t bad : {u'*', u'?'}) {
        std::u16string leaf(length, u'a');
        leaf[at] = bad;
        SCOPED_TRACE(::testing::Message() << "length " << length << ", wildcard at " << at);
        FileHandle file;
        EXPECT_EQ(Open(Wide(dir.path()) + u'/' + leaf, Access::kReadWrite, Share::kReadWrite,
                       Disposition::kOpenAlways, &file)
                      .error,
                  Error::kInvalidName);
        EXPECT_FALSE(file.valid());
      }
      // The same place holding a backslash: a folder of `at` units, the rest in it.
      std::string folder(at, 'a');
      // With nothing in front of the backslash there is no folder to name, so only the wildcard
      // half runs for position 0.
      if (at == 0) continue;
      // The same folder comes round again at greater lengths, which create_directories accepts.
      // The file in it is new each time: length 3 at 1 gives b/a\ff, length 4 at 1 gives b/a\fff.
      fs::create_directories(dir.path() / "b" / folder);
      std::u16string name = Wide(dir.path()) + u"/b/" + std::u16string(at, u'a') + u'\\' +
                            std::u16string(length - at, u'f');
      SCOPED_TRACE(::testing::Message() << "length " << length << ", backslash at " << at);
      FileHandle file;
      ASSERT_TRUE(Open(name, Access::kReadWrite, Share::kReadWrite, Disposition::kOpenAlways,
                       &file)
                      .ok());
      CloseFile(file);
      // Looked up through the standard library as folder and file, so a backslash kept as part of
      // a single file name would fail here.
      EXPECT_TRUE(fs::is_regular_file(dir.path() / "b" / folder / std::string(length - at, 'f')));
    }
  }
  // The accented unit and the wildcard stand at places 3 and 4, at 4 and 0, and at 7 and 8, so the
  // wildcard is met both after and before the non-ASCII unit.
  for (const std::u16string leaf : {u"abc\u00e9*", u"*abc\u00e9", u"abcdefg\u00e9?h"}) {
    FileHandle file;
    EXPECT_EQ(Open(Wide(dir.path()) + u'/' + leaf, Access::kReadWrite, Share::kReadWrite,
                   Disposition::kOpenAlways, &file)
                  .error,
              Error::kInvalidName);
  }
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    entries.push_back(entry.path().filename().string());
  }
  // The backslash names all went below b, so any other entry would come from a wildcard name that
  // was created in spite of its error.
  EXPECT_EQ(entries, std::vector<std::string>{"b"});
}

TEST(OpenFileTest, OpenAlwaysCreatesEmptyAndKeepsExistingBytes) {
  ScratchDir dir;
  const fs::path name = dir.path() / "new.bin";
  FileHandle file;
  ASSERT_TRUE(
      Open(Wide(name), Access::kReadWrite, Share::kRead, Disposition::kOpenAlways, &file).ok());
  // Starts at a value no file can have, so a call that reports success without storing a size is
  // noticed.
  std::int64_t size = -1;
  EXPECT_TRUE(FileSize(file, &size).ok());
  EXPECT_EQ(size, 0);
  std::size_t written = 0;
  EXPECT_TRUE(WriteFile(file, "abcdef", 6, &written).ok());
  EXPECT_EQ(written, 6u);
  CloseFile(file);
  // The second open uses the same name and disposition as the first; only the existence of the
  // file differs.
  ASSERT_TRUE(
      Open(Wide(name), Access::kReadWrite, Share::kRead, Disposition::kOpenAlways, &file).ok());
  EXPECT_TRUE(FileSize(file, &size).ok());
  EXPECT_EQ(size, 6);  // opened, not truncated
  EXPECT_EQ(ReadAll(file), "abcdef");
  CloseFile(file);
}

// Only disk files: a regular file, or one created by the open; every device
// or console is refused at once, and nothing is created in its place (FIFOs
// and sockets are covered by the end-to-end tests).
TEST(OpenDiskFileTest, RegularFilesOnly) {
  ScratchDir dir;
  WriteWholeFile(dir.path() / "file.txt", "text");
  fs::create_directory(dir.path() / "sub");
  struct DiskCase {
    const char* label;
    std::u16string name;
    Disposition disposition;
    // kNotDiskFile is checked loosely in the loop below, where any failure will do; other values
    // must match exactly.
    Error expected;
  };
  std::vector<DiskCase> cases = {
      {"regular file", testing::LayerPath(dir.path() / "file.txt"), Disposition::kOpenExisting,
       Error::kNone},
      {"created", testing::LayerPath(dir.path() / "new.tar"), Disposition::kOpenAlways,
       Error::kNone},
      {"directory", testing::LayerPath(dir.path() / "sub"), Disposition::kOpenAlways,
       Error::kAccessDenied},
  };
  if (BackendName() == "posix") {
    // The link itself lies in an ordinary directory, so this case passes only if the kind of the
    // link's target decides, not the place or name of the link.
    fs::create_symlink("/dev/zero", dir.path() / "zero-link");
    for (const char16_t* device : {u"/dev/zero", u"/dev/null", u"/dev/tty"}) {
      cases.push_back({"device", device, Disposition::kOpenExisting, Error::kNotDiskFile});
    }
    cases.push_back({"link to a device", Wide(dir.path() / "zero-link"), Disposition::kOpenAlways,
                     Error::kNotDiskFile});
  } else {
    for (const char16_t* device : {u"NUL", u"CON", u"AUX", u"COM1", u"LPT1", u"CONIN$"}) {
      cases.push_back({"device", device, Disposition::kOpenAlways, Error::kNotDiskFile});
    }
  }
  for (const DiskCase& c : cases) {
    // The read pass comes first, so new.tar is created by an open for reading only and already
    // exists when the read+write pass reaches it.
    for (Access access : {Access::kRead, Access::kReadWrite}) {
      SCOPED_TRACE(std::string(c.label) + " " + fs::path(c.name).string() +
                   (access == Access::kRead ? " read" : " read+write"));
      FileHandle file;
      const Status status = OpenDiskFile(c.name, access, Share::kRead, c.disposition, &file);
      // The handle must be valid exactly when the open succeeded. CloseFile can then follow in
      // both cases, because it ignores an empty handle.
      EXPECT_EQ(file.valid(), status.ok());
      CloseFile(file);
      if (c.expected == Error::kNotDiskFile) {
        // A device may also refuse the open itself (no such port, no terminal).
        EXPECT_FALSE(status.ok());
      } else {
        EXPECT_EQ(status.error, c.expected);
      }
    }
  }
  EXPECT_EQ(ReadWholeFile(dir.path() / "file.txt"), "text");
  // Two opens with kOpenAlways have gone over new.tar by now, and neither may have put anything in
  // it.
  EXPECT_EQ(fs::file_size(dir.path() / "new.tar"), 0u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // The link is made on POSIX only, so the expected listing differs by that one name.
  const std::vector<std::string> expected =
      BackendName() == "posix" ? std::vector<std::string>{"file.txt", "new.tar", "sub", "zero-link"}
                               : std::vector<std::string>{"file.txt", "new.tar", "sub"};
  EXPECT_EQ(names, expected);
}

TEST(OpenFileTest, PositionsReadsAndSizesBeyondFourGigabytes) {
  ScratchDir dir;
  FileHandle file;
  ASSERT_TRUE(Open(Wide(dir.path() / "sparse.bin"), Access::kReadWrite, Share::kNone,
                   Disposition::kOpenAlways, &file)
                  .ok());
  // This is 5368709123. Cut to 32 bits it would be 1073741827, so a layer that lost the high part
  // would show a wrong size below.
  const std::int64_t far = (std::int64_t{5} << 30) + 3;  // past every 32-bit offset
  // Seeking past the end of the empty file is allowed and does not grow it; the write that follows
  // does, and the gap reads as zero bytes.
  ASSERT_TRUE(SeekFile(file, far).ok());
  std::size_t count = 0;
  ASSERT_TRUE(WriteFile(file, "xyz", 3, &count).ok());
  std::int64_t size = 0;
  EXPECT_TRUE(FileSize(file, &size).ok());
  EXPECT_EQ(size, far + 3);
  char buffer[8] = {};
  // One byte before the written text, so the read of 8 gets the last zero of the gap and then
  // "xyz": 4 bytes, with success.
  ASSERT_TRUE(SeekFile(file, far - 1).ok());
  EXPECT_TRUE(ReadFile(file, buffer, sizeof(buffer), &count).ok());
  EXPECT_EQ(std::string(buffer, count), std::string("\0xyz", 4));  // short at the end
  // The position is now at the end of the file. Reading there is a success with a count of 0, not
  // an error.
  EXPECT_TRUE(ReadFile(file, buffer, sizeof(buffer), &count).ok());
  EXPECT_EQ(count, 0u);
  CloseFile(file);
  CloseFile(FileHandle{});  // ignored
}

TEST(OpenFileTest, ReadOnlyHandleRefusesWrites) {
  ScratchDir dir;
  WriteWholeFile(dir.path() / "r.txt", "keep");
  FileHandle file;
  ASSERT_TRUE(Open(Wide(dir.path() / "r.txt"), Access::kRead, Share::kReadWrite,
                   Disposition::kOpenExisting, &file)
                  .ok());
  std::size_t count = 0;
  // The refusal has to come from the access of the handle, since the open shared both reading and
  // writing.
  EXPECT_FALSE(WriteFile(file, "xx", 2, &count).ok());
  EXPECT_EQ(count, 0u);
  CloseFile(file);
  EXPECT_EQ(ReadWholeFile(dir.path() / "r.txt"), "keep");
}

TEST(FileNameTest, CaseInsensitiveOpenAndCreateWithBackslashes) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "Data" / "Deep");
  WriteWholeFile(dir.path() / "Data" / "Deep" / "Mixed.Txt", "mixed");
  WriteWholeFile(dir.path() / "Data" / u8"\u00c4rger.txt", "umlaut");

  std::u16string base = Wide(dir.path());
  EXPECT_EQ(ReadThroughLayer(base + u"\\DATA\\deep\\MIXED.TXT"), "mixed");
  // The file is stored with U+00C4 and asked for with U+00E4, so case folding must go beyond
  // ASCII. The name also mixes both separators.
  EXPECT_EQ(ReadThroughLayer(base + u"/data\\\u00e4RGER.TXT"), "umlaut");

  FileHandle file;
  // The folders exist in another case and must be found, while New.Txt has no match and is
  // created.
  ASSERT_TRUE(Open(base + u"\\DATA\\DEEP\\New.Txt", Access::kReadWrite, Share::kRead,
                   Disposition::kOpenAlways, &file)
                  .ok());
  CloseFile(file);
  EXPECT_TRUE(fs::exists(dir.path() / "Data" / "Deep" / "New.Txt"));  // last component as written
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(dir.path() / "Data" / "Deep")) {
    (void)entry;
    ++count;
  }
  // Mixed.Txt and New.Txt: the new file landed in the existing folder and nothing else was made
  // beside it.
  EXPECT_EQ(count, 2u);
}

TEST(FileNameTest, ExactMatchWinsThenBytewiseFirst) {
  if (BackendName() != "posix") GTEST_SKIP() << "needs a case-sensitive file system";
  ScratchDir dir;
  // Each file holds its own name, so the text read back tells which of the three was opened.
  for (const char* name : {"aB", "ab", "Ab"}) WriteWholeFile(dir.path() / name, name);
  std::u16string base = Wide(dir.path()) + u"/";
  EXPECT_EQ(ReadThroughLayer(base + u"ab"), "ab");
  EXPECT_EQ(ReadThroughLayer(base + u"aB"), "aB");
  EXPECT_EQ(ReadThroughLayer(base + u"AB"), "Ab");  // "Ab" < "aB" < "ab" byte-wise
  // Each component is matched on its own: an existing one as written, a missing
  // one against its directory.
  fs::create_directory(dir.path() / "dD");
  fs::create_directory(dir.path() / "Dd");
  WriteWholeFile(dir.path() / "dD" / "f", "second");
  WriteWholeFile(dir.path() / "Dd" / "f", "first");
  // Neither folder is written "DD", so the byte-wise first, "Dd", is taken, and "F" is then
  // matched to "f" inside it.
  EXPECT_EQ(ReadThroughLayer(base + u"DD/F"), "first");
  // "dD" exists as written and wins although "Dd" sorts before it; only the last component needs a
  // match in another case.
  EXPECT_EQ(ReadThroughLayer(base + u"dD/F"), "second");
}

TEST(FileNameTest, InvalidUtf8NameRoundTrips) {
  if (BackendName() != "posix") GTEST_SKIP() << "names are UTF-8 bytes on POSIX only";
  ScratchDir dir;
  // A byte that is not valid UTF-8 is carried as the unit 0xDC00 plus the byte: 0xFF as U+DCFF,
  // 0x80 as U+DC80. A hex escape takes in all hex digits after it, so the letter following one
  // here must not be a to f.
  const std::u16string name = Wide(dir.path()) + u"/bad\xDCFF\xDC80name";
  FileHandle file;
  ASSERT_TRUE(Open(name, Access::kReadWrite, Share::kRead, Disposition::kOpenAlways, &file).ok());
  std::size_t count = 0;
  EXPECT_TRUE(WriteFile(file, "raw", 3, &count).ok());
  CloseFile(file);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(names, std::vector<std::string>{"bad\xFF\x80name"});
  // The listed bytes, decoded as the layer decodes system text, name the same file.
  {
    // Sends the name through the environment and back: getenv must show the raw bytes of the
    // listing, and the layer must decode them to the same units. The inner block ends the
    // variable's life before the file is read.
    zeltar::testing::ScopedEnvironment variable(u"ZELTAR_T_NAME", name);
    EXPECT_EQ(std::string(std::getenv("ZELTAR_T_NAME")), (dir.path() / names[0]).string());
    EXPECT_EQ(GetEnvironmentValue(u"ZELTAR_T_NAME"), name);
  }
  EXPECT_EQ(ReadThroughLayer(name), "raw");
}

// Fails the write numbered `fail_at` (counting from 1) with a full disk.
struct WriteFault {
  // Counts kWrite calls only, the failed one included.
  int writes = 0;
  int fail_at = 0;
  // Operations in the order they were met, without kLock.
  std::vector<SysOp> seen;
};

// The hook is asked about each system operation: an empty result lets it go ahead, and a Status
// turns into a fault that fails it. The operation is recorded before the decision, so a failed
// write is listed too.
Fault FailNthWrite(SysOp op, FileHandle, void* context) {
  auto* fault = static_cast<WriteFault*>(context);
  if (op != SysOp::kLock) fault->seen.push_back(op);  // the POSIX share-mode emulation's own
  if (op == SysOp::kWrite && ++fault->writes == fault->fail_at) return Status{Error::kDiskFull, 0};
  return {};
}

TEST(FaultHookTest, FailedCallLeavesTheFileAlone) {
  ScratchDir dir;
  const fs::path name = dir.path() / "f.bin";
  WriteFault fault;
  // The first write goes through and the second meets the full disk, so there are bytes on disk
  // that the failure could harm.
  fault.fail_at = 2;
  zeltar::testing::ScopedFaultHook fault_hook(&FailNthWrite, &fault);
  FileHandle file;
  ASSERT_TRUE(
      Open(Wide(name), Access::kReadWrite, Share::kNone, Disposition::kOpenAlways, &file).ok());
  std::size_t count = 0;
  EXPECT_TRUE(WriteFile(file, "one", 3, &count).ok());
  const Status second = WriteFile(file, "two", 3, &count);
  EXPECT_EQ(second.error, Error::kDiskFull);
  // The count still held 3 from the first write, so 0 shows that the failed call reset it.
  EXPECT_EQ(count, 0u);
  std::int64_t size = 0;
  EXPECT_TRUE(FileSize(file, &size).ok());
  EXPECT_TRUE(SeekFile(file, 0).ok());
  char buffer[3];  // the whole file: one read, on either backend
  EXPECT_TRUE(ReadFile(file, buffer, sizeof(buffer), &count).ok());
  CloseFile(file);
  // Cleared only after CloseFile, so that kClose is still recorded, and before the checks.
  fault_hook.Clear();
  EXPECT_EQ(size, 3);
  EXPECT_EQ(ReadWholeFile(name), "one");
  // The list must match exactly, so an added system call on this path fails the test. There is no
  // kSize right after kOpen, because this open did not ask for the length.
  EXPECT_EQ(fault.seen,
            (std::vector<SysOp>{SysOp::kOpen, SysOp::kWrite, SysOp::kWrite, SysOp::kSize,
                                SysOp::kSeek, SysOp::kRead, SysOp::kClose}));
}

// State for SizeQueryFault: the fault to give to the first size query, and the number of size
// queries met.
struct CallFaultAtSize {
  Fault fault;
  int calls = 0;
};

// Fails opens only; for other operations the default Status lets the call proceed.
Fault FailOpen(SysOp op, FileHandle, void*) {
  return op == SysOp::kOpen ? Status{Error::kSharingViolation, 0} : Status{};
}

TEST(FaultHookTest, FailedOpenCreatesNothing) {
  ScratchDir dir;
  zeltar::testing::ScopedFaultHook fault_hook(&FailOpen, nullptr);
  FileHandle file;
  const Status status = Open(Wide(dir.path() / "never.bin"), Access::kReadWrite, Share::kNone,
                             Disposition::kOpenAlways, &file);
  fault_hook.Clear();
  EXPECT_EQ(status.error, Error::kSharingViolation);
  EXPECT_FALSE(file.valid());
  EXPECT_FALSE(fs::exists(dir.path() / "never.bin"));
}

// The length learnt with an open is the file's as the handle is let in; a
// failed or interrupted length query there: the query fails the open as one
// whose length is unknown and leaves no handle behind, or is asked again.
Fault SizeQueryFault(SysOp op, FileHandle, void* context) {
  auto* fault = static_cast<CallFaultAtSize*>(context);
  // The order of the two conditions matters: the count moves only for size queries, so other
  // operations before the first query do not use up the fault. With the count at 0 the fault is
  // given, afterwards nothing is.
  if (op != SysOp::kSize || fault->calls++ > 0) return {};
  return fault->fault;
}

TEST(FaultHookTest, LengthLearntWithTheOpen) {
  Fault interrupted;
  // An interruption is a kind of fault and not an error status, so it cannot be written as a
  // Status like the failing row.
  interrupted.kind = Fault::Kind::kInterrupted;
  const struct {
    const char* label;
    Fault fault;
    bool opens;
  } cases[] = {
      {"no fault", Fault{}, true},
      {"query fails", Status{Error::kIo, EIO}, false},
      {"query interrupted", interrupted, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    const std::u16string name = Wide(dir.path() / "f.bin");
    WriteWholeFile(dir.path() / "f.bin", "abcdefg");
    // Built anew in each round, so the count starts at 0 and each case meets its fault.
    CallFaultAtSize fault{c.fault};
    zeltar::testing::ScopedFaultHook fault_hook(&SizeQueryFault, &fault);
    FileHandle file;
    std::int64_t length = -1;
    // Passing the address of the length is what makes the open query the size.
    const Status status = OpenFile(name, Access::kRead, Share::kRead, Disposition::kOpenExisting,
                                   &file, nullptr, &length);
    fault_hook.Clear();
    EXPECT_GE(fault.calls, 1) << "the length is a size query";
    EXPECT_EQ(status.ok(), c.opens);
    EXPECT_EQ(file.valid(), c.opens);
    // This flag sets a failed length query apart from an open that failed for another reason.
    EXPECT_EQ(status.length_unknown, !c.opens);
    if (c.opens) {
      EXPECT_EQ(length, 7);
    }
    CloseFile(file);
    // Nothing of the failed open holds the file.
    FileHandle exclusive;
    // Asks for the file without sharing, which would fail with a sharing violation if the earlier
    // open had left a handle behind.
    EXPECT_TRUE(
        Open(name, Access::kReadWrite, Share::kNone, Disposition::kOpenExisting, &exclusive).ok());
    CloseFile(exclusive);
  }
}

// One fault at the first write or read system call (or lock, or flush), and
// what the layer's call then gives: the loops carry a short or interrupted
// call on to the whole count, a torn write fails with its bytes on disk (the
// caller cannot know they landed: it hears of a failure and nothing moved).
// The same on both backends; Windows has no interrupted calls.
struct CallFault {
  // The operation to disturb; others pass and are not counted.
  SysOp op;
  Fault fault;
  int calls = 0;
};

Fault FirstCall(SysOp op, FileHandle, void* context) {
  auto* plan = static_cast<CallFault*>(context);
  // The count moves only when the operation matches, and only the first match gets the fault. A
  // layer that calls again, for the rest or after an interruption, then reaches the real system.
  return op == plan->op && ++plan->calls == 1 ? plan->fault : Fault{};
}

TEST(FaultHookTest, ShortTornAndInterruptedCalls) {
  const Status io{Error::kIo, 5};
  const struct {
    const char* label;
    SysOp op;
    Fault::Kind kind;
    // How many bytes the disturbed call still moves, used by the short and torn kinds.
    std::size_t bytes;
    bool ok;
    // The count the layer reports to its caller. It can differ from what is on disk: the torn
    // write leaves 4 bytes there and reports 0.
    std::size_t transferred;
    std::string on_disk;
  } cases[] = {
      {"short write", SysOp::kWrite, Fault::Kind::kShort, 2, true, 6, "abcdef"},
      {"short write of nothing moves one byte", SysOp::kWrite, Fault::Kind::kShort, 0, true, 6,
       "abcdef"},
      {"interrupted write", SysOp::kWrite, Fault::Kind::kInterrupted, 0, true, 6, "abcdef"},
      {"torn write", SysOp::kWrite, Fault::Kind::kTorn, 4, false, 0, "abcd"},
      {"failed write", SysOp::kWrite, Fault::Kind::kFail, 0, false, 0, ""},
      {"short read", SysOp::kRead, Fault::Kind::kShort, 1, true, 6, "abcdef"},
      {"interrupted read", SysOp::kRead, Fault::Kind::kInterrupted, 0, true, 6, "abcdef"},
      {"no locks on this file system", SysOp::kLock, Fault::Kind::kFail, 0, true, 6, "abcdef"},
  };
  // A short write of 2 shows the path: the first system call moves "ab", the layer asks again for
  // the other 4, and the caller sees one write of 6.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.op == SysOp::kLock && BackendName() != "posix") continue;  // share modes are native
    ScratchDir dir;
    const fs::path name = dir.path() / "f.bin";
    // Only the read cases need contents beforehand; for the others the open creates the file, so
    // what is on disk at the end comes from the write under test.
    if (c.op == SysOp::kRead) WriteWholeFile(name, "abcdef");
    CallFault plan{c.op, Fault{}};
    plan.fault.kind = c.kind;
    plan.fault.bytes = c.bytes;
    // ENOLCK stands for a file system without locks. The open must succeed all the same, and the
    // write after it moves its 6 bytes.
    plan.fault.status = c.op == SysOp::kLock ? Status{Error::kIo, ENOLCK} : io;
    zeltar::testing::ScopedFaultHook fault_hook(&FirstCall, &plan);
    FileHandle file;
    const Status opened =
        Open(Wide(name), Access::kReadWrite, Share::kRead, Disposition::kOpenAlways, &file);
    std::size_t count = 0;
    Status status = opened;
    std::string read(6, '\0');
    if (opened.ok()) {
      status = c.op == SysOp::kRead ? ReadFile(file, read.data(), 6, &count)
                                    : WriteFile(file, "abcdef", 6, &count);
    }
    CloseFile(file);
    fault_hook.Clear();
    // Checked only after the file is closed and the hook cleared, so that leaving the test here
    // leaves neither behind.
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(status.ok(), c.ok);
    if (!c.ok) {
      // The system's own error number must come through the layer unchanged beside the general
      // error.
      EXPECT_EQ(status.native, 5);
    }
    EXPECT_EQ(count, c.transferred);
    EXPECT_GE(plan.calls, 1);  // the fault was met
    EXPECT_EQ(ReadWholeFile(name), c.on_disk);
    if (c.op == SysOp::kRead) {
      EXPECT_EQ(read, "abcdef");
    }
  }
}

TEST(FaultHookTest, FlushReachesTheSystemAndItsFailureIsReported) {
  ScratchDir dir;
  FileHandle file;
  ASSERT_TRUE(Open(Wide(dir.path() / "f.bin"), Access::kReadWrite, Share::kRead,
                   Disposition::kOpenAlways, &file)
                  .ok());
  std::size_t count = 0;
  ASSERT_TRUE(WriteFile(file, "abc", 3, &count).ok());
  // Runs without the hook, so a flush is known to succeed on this file before one is made to fail.
  EXPECT_TRUE(FlushFile(file).ok());
  CallFault plan{SysOp::kFlush, Status{Error::kIo, 5}};
  zeltar::testing::ScopedFaultHook fault_hook(&FirstCall, &plan);
  const Status failed = FlushFile(file);
  fault_hook.Clear();
  CloseFile(file);
  EXPECT_EQ(failed.error, Error::kIo);
  // The flush went to the system exactly once: it was not skipped, and the failure was reported
  // without a second attempt.
  EXPECT_EQ(plan.calls, 1);
}

}  // namespace
}  // namespace zeltar::platform

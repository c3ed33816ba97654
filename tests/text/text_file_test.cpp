// Tests of the text-file line reader: terminators, end of text, sharing and refused reads.
#include "text/text_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/counting_allocator.h"
#include "support/scoped_state.h"
#include "support/test_support.h"
#include "text/conversion.h"
#include "text_file_reading.h"

namespace zeltar {
namespace {

using namespace std::string_literals;
using testing::ScratchDir;
using testing::WriteWholeFile;

// `lines` on every system, unless `windows_lines` is given: where a lone LF
// is an ordinary byte, it then holds what Windows reads.
struct LineCase {
  const char* name;
  std::string content;
  std::vector<std::string> lines;
  // Left out where both kinds of system read the same lines, so a row without a lone LF needs just
  // three values.
  std::optional<std::vector<std::string>> windows_lines = std::nullopt;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LineCase.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// Picks the Windows list only if the row has one and a lone LF does not end a line on this system.
// The result refers into the case, which must outlive it.
const std::vector<std::string>& ExpectedLines(const LineCase& c) {
  return c.windows_lines && !platform::LoneLineFeedEndsLine() ? *c.windows_lines : c.lines;
}

// 300 bytes do not fit into two reads of 128, so a line of this length has to be put together from
// several reads of a shared file.
const std::string kLong(300, 'x');
// With 127 bytes before it, a CR is byte 128, the last of the first read, and the LF after it is
// the first byte of the next.
const std::string k127(127, 'y');

// In "a\n\r\r\n" the LF ends "a", the CR ends an empty line and the CR LF another one; where a
// lone LF is ordinary, the CR ends "a\n" and the CR LF one empty line. SUB ends the text wherever
// it stands and is part of no line. Some literals are split after \x1A because a hex escape would
// also swallow a following letter such as b.
const LineCase kLineCases[] = {
    {"CrLfEndsOneLine", "abc\r\n", {"abc"}},
    {"CrLfTwiceGivesAnEmptyLine", "abc\r\n\r\n", {"abc", ""}},
    {"CrAloneEndsALine", "a\rb", {"a", "b"}},
    {"CrThenCrLf", "a\r\r\nb", {"a", "", "b"}},
    {"LfAloneEndsALine", "a\nb\r\n", {"a", "b"}, {{"a\nb"}}},
    {"LfCrIsTwoLineEnds", "a\n\r\r\n", {"a", "", ""}, {{"a\n", ""}}},
    {"LfLfGivesAnEmptyLine", "a\n\nb", {"a", "", "b"}, {{"a\n\nb"}}},
    {"LfAtTheEnd", "a\n", {"a"}, {{"a\n"}}},
    {"SubAfterALf", "a\n\x1A\nb", {"a"}, {{"a\n"}}},
    {"SubEndsTheText", "a\x1A"s + "b\r\n", {"a"}},
    {"SubAfterACr", "a\r\x1A\nb", {"a"}},
    {"SubAtTheStart",
     "\x1A"
     "abc\r\n",
     {}},
    {"EmptyFile", "", {}},
    {"LastLineWithoutTerminator", "abc\r\ndef", {"abc", "def"}},
    {"CrAtTheEnd", "a\r", {"a"}},
    {"NulIsAnOrdinaryByte", "a\0b\r\n"s, {"a\0b"s}},
    {"LineLongerThanTheReadAhead",
     kLong + "\r\n" + kLong + kLong + "\rz",
     {kLong, kLong + kLong, "z"}},
    {"CrLfAcrossTheReadAheadBoundary", k127 + "\r\nz", {k127, "z"}},
    {"CrAtTheBoundaryWithoutLf", k127 + "\rz", {k127, "z"}},
    {"CrLfEndsTheFirstReadAhead", k127.substr(1) + "\r\n\r\n", {k127.substr(1), ""}},
    {"SubRightAfterTheBoundary", std::string(128, 'w') + "\x1A\r\n", {std::string(128, 'w')}},
};

class LineReaderTest : public ::testing::TestWithParam<LineCase> {};

// Runs each row under both sharing modes, which fill their read-ahead differently but must give
// the same lines.
TEST_P(LineReaderTest, SplitsLines) {
  ScratchDir dir;
  const std::string path = dir.File("list.txt");
  WriteWholeFile(path, GetParam().content);
  for (TextSharing sharing : kBothSharings) {
    SCOPED_TRACE(sharing == TextSharing::kShareNone ? "ShareNone" : "ShareReadWrite");
    TextFile file;
    ASSERT_TRUE(OpenTextFile(path, sharing, &file));
    EXPECT_EQ(ReadAllLines(&file), ExpectedLines(GetParam()));
    EXPECT_TRUE(AtEndOfText(&file));
    EXPECT_EQ(ReadTextLine(&file), "");  // past the end: empty, and still ended
    EXPECT_TRUE(AtEndOfText(&file));
    CloseFile(&file);
  }
  // Compares the raw bytes after both passes, so that even a changed terminator or a lost SUB
  // would show.
  EXPECT_EQ(testing::ReadWholeFile(path), GetParam().content);  // reading never writes
}

// The label becomes part of the test name, so it must be unique in the table and hold only
// characters that GoogleTest accepts in names.
INSTANTIATE_TEST_SUITE_P(Terminators, LineReaderTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every line end, and the end of text, with its first byte just before, at and
// just after each edge of the read-ahead: 128 and 256 bytes (a shared file
// reads 128 at a time), and where the growing reads of an unshared file end
// (128, 128 + 256, ... up to the whole buffer and one buffer beyond it).
struct BoundaryTerminator {
  const char* name;
  // A "z" is written after these bytes in each file, even after a SUB, where it must not come back
  // as a line.
  std::string bytes;                     // between the filler line and "z"
  std::vector<std::string> after_posix;  // the lines after the filler line
  // On Windows: what stays of the terminator in the filler line, and the lines after it.
  std::string windows_kept;
  // Empty for a lone LF: nothing ends the filler line there, so the "z" belongs to windows_kept
  // instead.
  std::vector<std::string> after_windows;
};

// LfCr shows how the columns differ. On POSIX the LF ends the filler, the CR ends an empty line
// and "z" follows. On Windows the LF stays in the filler line, the CR ends that line and "z" comes
// next.
const BoundaryTerminator kBoundaryTerminators[] = {
    {"CrLf", "\r\n", {"z"}, "", {"z"}},
    {"LfCr", "\n\r", {"", "z"}, "\n", {"z"}},
    {"Cr", "\r", {"z"}, "", {"z"}},
    {"Lf", "\n", {"z"}, "\nz", {}},
    {"CrCrLf", "\r\r\n", {"", "z"}, "", {"", "z"}},
    {"Sub", "\x1A", {}, "", {}},
    {"CrSub", "\r\x1A", {}, "", {}},
    {"LfSub", "\n\x1A", {}, "\n", {}},
};

TEST(LineReaderBoundaryTest, LineEndsAtEveryReadAheadEdge) {
  const bool posix = platform::LoneLineFeedEndsLine();
  ScratchDir dir;
  const std::string path = dir.File("list.txt");
  for (const BoundaryTerminator& t : kBoundaryTerminators) {
    for (std::size_t edge : kReadAheadEdges) {
      // The filler's length is the offset of the terminator's first byte. At edge 128, 126 puts a
      // CR LF wholly inside the read, 127 splits it across the edge, and 128 and 129 place it in
      // the next read.
      for (std::size_t filler : {edge - 2, edge - 1, edge, edge + 1}) {
        const std::string line(filler, 'x');
        WriteWholeFile(path, line + t.bytes + "z");
        // The first line is the filler plus whatever the system keeps of the terminator; the lines
        // after it come from the column for the same system.
        std::vector<std::string> expected = {posix ? line : line + t.windows_kept};
        const std::vector<std::string>& after = posix ? t.after_posix : t.after_windows;
        expected.insert(expected.end(), after.begin(), after.end());
        for (TextSharing sharing : kBothSharings) {
          SCOPED_TRACE(std::string(t.name) + " after " + std::to_string(filler) + " bytes, " +
                       (sharing == TextSharing::kShareNone ? "ShareNone" : "ShareReadWrite"));
          TextFile file;
          ASSERT_TRUE(OpenTextFile(path, sharing, &file));
          EXPECT_EQ(ReadAllLines(&file), expected);
          CloseFile(&file);
        }
      }
    }
  }
}

// A long line is measured to its end and takes about its length, not the up
// to twice (and three times while it moves) that a doubling buffer asks for.
TEST(LineReaderBoundaryTest, LongLineAllocatesAboutItsLength) {
  const bool posix = platform::LoneLineFeedEndsLine();
  ScratchDir dir;
  const std::string path = dir.File("list.txt");
  // The first three lengths lie just below, at and just above 64 KiB; the last is 3145735 bytes,
  // long enough for a doubling buffer to stand out from the fixed allowance below.
  for (std::size_t length : {65535u, 65536u, 65537u, (3u << 20) + 7u}) {
    for (const char* end : {"\r\nz", "\rz", "\nz", "\x1Az", ""}) {
      std::string line(length, 'x');
      // One different byte in the middle reveals pieces joined in the wrong order, which a line of
      // equal bytes would hide.
      line[length / 2] = 'm';
      WriteWholeFile(path, line + end);
      // Where a lone LF is ordinary, it and the "z" belong to the long line, which then runs to
      // the end of the file.
      const std::string expected = std::string(end) == "\nz" && !posix ? line + "\nz" : line;
      for (TextSharing sharing : kBothSharings) {
        SCOPED_TRACE(std::to_string(length) + " bytes then " + ::testing::PrintToString(end));
        TextFile file;
        ASSERT_TRUE(OpenTextFile(path, sharing, &file));
        // Asked before the measurement, so that what this call allocates is not counted against
        // the line.
        ASSERT_FALSE(AtEndOfText(&file));
        std::string read;
        const std::size_t allocated =
            testing::BytesAllocatedBy([&] { read = ReadTextLine(&file); });
        EXPECT_EQ(read, expected);
        // The allowance is 262144 bytes over the line. For 3145735 bytes the limit is 3407879,
        // which a buffer doubled to 4 MiB (4194304) would exceed.
        EXPECT_LE(allocated, expected.size() + (256u << 10));
        CloseFile(&file);
      }
    }
  }
}

TEST(OpenTextFileTest, RefusedNamesFailAndCreateNothing) {
  ScratchDir dir;
  // Where the file system allows such names the files exist; the open is refused anyway.
  std::ofstream(dir.path() / "x*y") << "a\r\n";
  std::ofstream(dir.path() / "x?y") << "a\r\n";
  std::filesystem::create_directory(dir.path() / "sub");
  // Each with the reason the open gives.
  const std::pair<std::string, platform::Error> names[] = {
      {"", platform::Error::kInvalidName},
      {dir.File("missing.txt"), platform::Error::kNotFound},
      {dir.File("x*y"), platform::Error::kInvalidName},
      {dir.File("x?y"), platform::Error::kInvalidName},
      {dir.File("sub"), platform::Error::kAccessDenied},
      {dir.File("nodir/missing.txt"), platform::Error::kPathNotFound}};
  for (const auto& [name, error] : names) {
    for (TextSharing sharing : kBothSharings) {
      SCOPED_TRACE("name \"" + name + "\"");
      TextFile file;
      platform::Status why;
      EXPECT_FALSE(OpenTextFile(name, sharing, &file, &why));
      EXPECT_EQ(why.error, error);
      // A refused open must leave the object usable: no valid handle, at its end, and empty lines,
      // so that a caller's read loop stops at once.
      EXPECT_FALSE(file.handle.valid());
      EXPECT_TRUE(AtEndOfText(&file));
      EXPECT_EQ(ReadTextLine(&file), "");
      CloseFile(&file);  // closing a file that is not open does nothing
      CloseFile(&file);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nodir"));
}

TEST(OpenTextFileTest, NameIsConvertedWithTheConversionCodePage) {
  ScratchDir dir;
  // Created by its Unicode name, independent of the code page, so that the open below succeeds
  // only if the byte is converted to the same character.
  WriteWholeFile(dir.path() / std::filesystem::path(u8"\u00E4.txt"), "ok\r\n");
  // The byte for a-umlaut in the code page that is in use now.
  const std::string letter = ConversionCodePage() == platform::CodePage::kAnsi ? "\xE4" : "\x84";
  TextFile file;
  // The letter is appended as a raw byte, which relies on dir.File("") ending in a separator.
  ASSERT_TRUE(OpenTextFile(dir.File("") + letter + ".txt", TextSharing::kShareNone, &file));
  EXPECT_EQ(ReadAllLines(&file), std::vector<std::string>{"ok"});
  CloseFile(&file);
}

// Another handle on the file, opened through the platform layer.
struct OtherHandle {
  platform::FileHandle handle;
  platform::Status status;
  // Does not check the open itself: the result stays in status, as some tests expect a refusal and
  // others assert success.
  OtherHandle(const std::string& path, platform::Access access, platform::Share share) {
    status = platform::OpenFile(BytesToWide(path), access, share,
                                platform::Disposition::kOpenExisting, &handle);
  }
  ~OtherHandle() { platform::CloseFile(handle); }
  // Seeks before each write, so the offset counts from the start of the file whatever was written
  // before. The ASSERT macros need a function that returns void.
  void WriteAt(std::int64_t offset, std::string_view bytes) {
    std::size_t written = 0;
    ASSERT_TRUE(platform::SeekFile(handle, offset).ok());
    ASSERT_TRUE(platform::WriteFile(handle, bytes.data(), bytes.size(), &written).ok());
    ASSERT_EQ(written, bytes.size());
  }
};

TEST(SharingTest, ShareNoneRefusesEveryOtherOpener) {
  ScratchDir dir;
  const std::string path = dir.File("list.txt");
  WriteWholeFile(path, "a\r\n");
  TextFile file;
  ASSERT_TRUE(OpenTextFile(path, TextSharing::kShareNone, &file));
  TextFile second;
  platform::Status why;
  EXPECT_FALSE(OpenTextFile(path, TextSharing::kShareNone, &second, &why));
  EXPECT_EQ(why.error, platform::Error::kSharingViolation);
  // Both handles belong to this test's process, and the status has to tell that apart from a file
  // held by another one.
  EXPECT_TRUE(why.by_this_process);
  EXPECT_FALSE(OpenTextFile(path, TextSharing::kShareReadWrite, &second));
  OtherHandle reader(path, platform::Access::kRead, platform::Share::kReadWrite);
  EXPECT_EQ(reader.status.error, platform::Error::kSharingViolation);
  EXPECT_EQ(ReadAllLines(&file), std::vector<std::string>{"a"});

  CloseFile(&file);  // releases the file
  // The same status still holds the earlier violation, so this also checks that a successful open
  // resets it.
  EXPECT_TRUE(OpenTextFile(path, TextSharing::kShareNone, &second, &why));
  EXPECT_TRUE(why.ok());
  CloseFile(&second);
}

// Sharing is checked both ways. ShareNone fails next to any handle in the table, even a mere
// reader. ShareReadWrite fails only where the other handle shares nothing; a writer that shares
// reads is enough for it.
TEST(SharingTest, OpenDependsOnTheOtherHandlesSharing) {
  using platform::Access;
  using platform::Share;
  struct Case {
    const char* name;
    Access access;
    Share share;
    bool share_none_opens, share_read_write_opens;
  };
  const Case cases[] = {
      {"reader sharing all", Access::kRead, Share::kReadWrite, false, true},
      {"writer sharing all", Access::kReadWrite, Share::kReadWrite, false, true},
      {"writer sharing reads", Access::kReadWrite, Share::kRead, false, true},
      {"reader sharing reads", Access::kRead, Share::kRead, false, true},
      {"reader sharing nothing", Access::kRead, Share::kNone, false, false},
      {"writer sharing nothing", Access::kReadWrite, Share::kNone, false, false},
  };
  ScratchDir dir;
  const std::string path = dir.File("list.txt");
  WriteWholeFile(path, "a\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that its destructor closes the handle before the next row opens
    // the file with other rights.
    OtherHandle other(path, c.access, c.share);
    ASSERT_TRUE(other.status.ok());
    TextFile file;
    EXPECT_EQ(OpenTextFile(path, TextSharing::kShareNone, &file), c.share_none_opens);
    // Should the open above succeed against the expectation, this keeps its handle from also
    // spoiling the ShareReadWrite check.
    CloseFile(&file);
    EXPECT_EQ(OpenTextFile(path, TextSharing::kShareReadWrite, &file), c.share_read_write_opens);
    if (c.share_read_write_opens) {
      EXPECT_EQ(ReadAllLines(&file), std::vector<std::string>{"a"});
    }
    CloseFile(&file);
  }
}

// The file starts with 8 bytes: "ab" at 0, "cd" at 4, each with a CR LF. The writes replace "cd",
// then add "e" at 8 and "f" with its line end at 9 to 11, and last a SUB at 12.
TEST(SharingTest, ShareReadWriteSeesBytesWrittenBetweenCalls) {
  ScratchDir dir;
  const std::string path = dir.File("settings.ini");
  WriteWholeFile(path, "ab\r\ncd\r\n");
  TextFile file;
  ASSERT_TRUE(OpenTextFile(path, TextSharing::kShareReadWrite, &file));
  OtherHandle writer(path, platform::Access::kReadWrite, platform::Share::kReadWrite);
  ASSERT_TRUE(writer.status.ok());

  EXPECT_EQ(ReadTextLine(&file), "ab");
  EXPECT_FALSE(AtEndOfText(&file));
  writer.WriteAt(4, "XY");  // over bytes that an earlier call has already read
  EXPECT_EQ(ReadTextLine(&file), "XY");
  EXPECT_TRUE(AtEndOfText(&file));
  writer.WriteAt(8, "e");
  // The end is not remembered in this mode: one byte added after it was reported makes the text go
  // on.
  EXPECT_FALSE(AtEndOfText(&file));
  writer.WriteAt(9, "f\r\n");
  EXPECT_EQ(ReadTextLine(&file), "ef");
  writer.WriteAt(12, "\x1A");
  // The file has a byte left here, yet a SUB counts as the end of the text.
  EXPECT_TRUE(AtEndOfText(&file));
  CloseFile(&file);
}

// Refuses every read and seek while armed.
struct RefusingHook {
  bool armed = false;
  int refused = 0;
  // Static because the hook is a plain function pointer; the object comes back through the
  // context. An empty fault lets the operation go ahead.
  static platform::Fault Hook(platform::SysOp op, platform::FileHandle, void* context) {
    auto* self = static_cast<RefusingHook*>(context);
    if (self->armed && (op == platform::SysOp::kRead || op == platform::SysOp::kSeek)) {
      ++self->refused;
      return platform::Status{platform::Error::kIo, 5};
    }
    return {};
  }
  // Declared last, so it is set up after the fields the hook uses and removed before they go. It
  // holds this object's address, so the object must stay where it was made.
  testing::ScopedFaultHook set{&Hook, this};
};

TEST(RefusedReadTest, ShareNoneUsesItsReadAheadThenCountsAsEnded) {
  ScratchDir dir;
  const std::string path = dir.File("list.txt");
  // The first read of 128 bytes takes both short lines (8 bytes) and 120 bytes of the long one,
  // whose rest needs another read.
  WriteWholeFile(path, "ab\r\ncd\r\n" + kLong + "\r\n");
  TextFile file;
  ASSERT_TRUE(OpenTextFile(path, TextSharing::kShareNone, &file));
  RefusingHook hook;
  EXPECT_EQ(ReadTextLine(&file), "ab");
  hook.armed = true;
  EXPECT_FALSE(AtEndOfText(&file));  // still in the read-ahead
  EXPECT_EQ(ReadTextLine(&file), "cd");
  EXPECT_EQ(hook.refused, 0);
  // The 120 bytes already read are dropped rather than returned as a shortened line.
  EXPECT_EQ(ReadTextLine(&file), "");  // runs past the read-ahead: the line comes back empty
  EXPECT_GT(hook.refused, 0);
  EXPECT_TRUE(AtEndOfText(&file));
  CloseFile(&file);
}

// The whole file is 8 bytes and fits into one read, yet "cd" must not come from memory once reads
// are refused, as this mode has to show the file as it is now.
TEST(RefusedReadTest, ShareReadWriteReadsAgainAtEveryCall) {
  ScratchDir dir;
  const std::string path = dir.File("settings.ini");
  WriteWholeFile(path, "ab\r\ncd\r\n");
  TextFile file;
  ASSERT_TRUE(OpenTextFile(path, TextSharing::kShareReadWrite, &file));
  RefusingHook hook;
  EXPECT_EQ(ReadTextLine(&file), "ab");
  hook.armed = true;
  EXPECT_TRUE(AtEndOfText(&file));  // its own read is refused
  EXPECT_EQ(ReadTextLine(&file), "");
  CloseFile(&file);
}

}  // namespace
}  // namespace zeltar

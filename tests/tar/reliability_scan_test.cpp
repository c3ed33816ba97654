// Appends behind headers that wait for an entry that never came (a writer stopped after them).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/tar_blocks.h"
#include "support/test_support.h"
#include "tar/append.h"
#include "tar/archive_end.h"
#include "tar/block_sizes.h"
#include "tar/header.h"

namespace zeltar {
namespace {

using testing::Bytes;
using testing::NameAt;
using testing::ReadWholeFile;
using testing::Rechecksum;
using testing::ScratchDir;
using testing::WriteWholeFile;

// Builds small archives in memory and checks where two appends in a row land when a pax or GNU
// long-name header at the end has no entry behind it. The first append must start where the
// waiting headers started, and the second right behind the first, so the rewritten archive has to
// scan properly again. The other test gives bare pax records to PaxSizeRecord and checks which
// numbers count as a size.
std::string Zeros(std::size_t count) { return std::string(count, '\0'); }

std::string Padded(std::string data) {
  data.resize(static_cast<std::size_t>(RoundUpToBlock(static_cast<std::int64_t>(data.size()))));
  return data;
}

// A header of the given type whose data is `data`, followed by that data.
std::string Member(std::string_view name, char typeflag, std::string_view data) {
  TarHeader block = BuildTarHeader(name, false, static_cast<std::int64_t>(data.size()), 0);
  // The type is changed in a finished block, so the checksum has to be worked out again after this
  // step, or the stored sum would belong to the former byte.
  block[ustar::kTypeflag.offset] = typeflag;
  return Bytes(Rechecksum(block)) + Padded(std::string(data));
}

TEST(ReliabilityScan, HeaderWithoutItsEntryIsWrittenOver) {
  const std::string old = Member("old", '0', "old data");
  const std::string pax = Member("././@PaxHeader", 'x', "10 size=3\n");
  const std::string path_only = Member("././@PaxHeader", 'x', "13 path=abcd\n");
  const std::string long_name = Member("././@LongLink", 'L', "a/very/long/name");
  // Only the last case has an entry behind its pax header: header and records take 1024 bytes, "p"
  // and its data another 1024, so the new entry starts 2048 bytes behind the old one.
  const struct {
    const char* label;
    std::string archive;
    std::size_t header_at;  // where the next entry must go
  } cases[] = {
      {"pax size record, file ends", old + pax, old.size()},
      {"pax size record, end marker", old + pax + Zeros(1024), old.size()},
      {"pax path record, end marker", old + path_only + Zeros(1024), old.size()},
      {"two pax headers", old + pax + path_only + Zeros(1024), old.size()},
      {"pax records cut short", old + pax.substr(0, 600), old.size()},
      {"GNU long name", old + long_name + Zeros(1024), old.size()},
      {"pax header with its entry", old + pax + Member("p", '0', "abc") + Zeros(1024),
       old.size() + 3 * 512 + 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    const std::string archive = dir.File("a.tar");
    WriteWholeFile(archive, c.archive);
    // Data that starts with a zero byte: a scan that landed in it would stop there.
    const std::string data = Zeros(1) + std::string(1200, 'd');
    WriteWholeFile(dir.File("src"), data);

    AppendTarEntry(archive, dir.File("src") + ";new");
    AppendTarEntry(archive, dir.File("src") + ";next");
    const std::string after = ReadWholeFile(archive);
    EXPECT_EQ(after.substr(0, old.size()), old);
    EXPECT_EQ(NameAt(after, c.header_at), "new");
    EXPECT_EQ(after.substr(c.header_at + 512, data.size()), data);
    // The 1201 bytes of data fill three blocks, which is where the 1536 comes from.
    EXPECT_EQ(NameAt(after, c.header_at + 512 + 1536), "next") << "lands right after the new entry";
  }
}

TEST(ReliabilityScan, PaxNumbersBeyondAnyRealSizeAreNotSizes) {
  // The limit is 2^62 itself: one more gives no size at all, not a value cut down to the limit.
  const struct {
    const char* records;
    std::optional<std::int64_t> size;
  } cases[] = {
      {"28 size=4611686018427387904\n", std::int64_t{1} << 62},
      {"28 size=4611686018427387905\n", std::nullopt},
      {"28 size=9999999999999999999\n", std::nullopt},  // wraps in 64 bits
      {"38 size=00000000000000000000000000123\n", 123},
      {"99999999999999999999999 size=1\n", std::nullopt},  // a record length that wraps
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.records);
    EXPECT_EQ(PaxSizeRecord(c.records), c.size);
  }
}

}  // namespace
}  // namespace zeltar

// Where the scan ends archives that other writers lay out, and why it stops on others.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "support/tar_blocks.h"
#include "support/test_support.h"
#include "tar/archive_end.h"
#include "tar/header.h"
#include "trace/scan_failure.h"
#include "text/conversion.h"

namespace zeltar {
namespace {

using testing::Bytes;
using testing::PutField;
using testing::ScratchDir;
using testing::UstarChecksum;
using testing::WriteWholeFile;

std::string Zeros(std::size_t count) { return std::string(count, '\0'); }

std::string Padded(std::string data) {
  data.resize((data.size() + 511) / 512 * 512);
  return data;
}

// Data whose first bytes are zero: a scan that lands in it ends there.
std::string ZeroLed(std::size_t count) {
  std::string data(count, 'd');
  data[0] = data[1] = '\0';
  return data;
}

// A header block as another writer lays it out: the size field exactly as
// given, typeflag, and a checksum of six digits, NUL and blank (or the sum
// printed by `checksum` and followed by `checksum_tail`).
struct Raw {
  std::string name = "member";
  char typeflag = '0';
  std::string size_field = std::string("00000000000\0", 12);
  std::string prefix;
  std::string checksum = "%06o";
  std::string checksum_tail = std::string("\0 ", 2);
  int sparse_extended = 0;  // whether extension blocks follow an old GNU sparse header
  // Magic and version: POSIX "ustar\0" "00", or old GNU "ustar  \0".
  std::string magic = std::string("ustar\0" "00", 8);
};

const std::string kGnuMagic("ustar  \0", 8);

std::string Block(const Raw& raw) {
  TarHeader block{};
  PutField(block, ustar::kName, raw.name);
  PutField(block, ustar::kMode, "0000644");
  PutField(block, ustar::kSize, raw.size_field);
  PutField(block, ustar::kMtime, "14567134012");
  block[ustar::kTypeflag.offset] = raw.typeflag;
  PutField(block, BlockField{ustar::kMagic.offset, 8}, raw.magic);
  PutField(block, ustar::kPrefix, raw.prefix);
  block[ustar::kGnuSparseExtended.offset] = static_cast<char>(raw.sparse_extended);
  char text[32] = {};
  std::snprintf(text, sizeof text, raw.checksum.c_str(), UstarChecksum(block));
  std::string field = text + raw.checksum_tail;
  field.resize(ustar::kChecksum.width, '\0');
  PutField(block, ustar::kChecksum, field);
  return Bytes(block);
}

std::string Octal(std::size_t size) {  // eleven digits and a NUL
  return OctalField(static_cast<std::int64_t>(size), 11) + std::string(1, '\0');
}

// A member of the given type: header with an octal size field, then `data`.
std::string Member(char typeflag, const std::string& data, std::string name = "member") {
  Raw raw;
  raw.name = std::move(name);
  raw.typeflag = typeflag;
  raw.size_field = Octal(data.size());
  return Block(raw) + Padded(data);
}

std::string Member(const Raw& raw, const std::string& data) { return Block(raw) + Padded(data); }

// One pax record with its length prefix computed.
std::string Record(std::string_view key, std::string_view value) {
  std::string body = " " + std::string(key) + "=" + std::string(value) + "\n";
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

// An extension block of an old GNU sparse header; `more`: another one follows.
std::string Extension(bool more) {
  std::string block = Zeros(512);
  std::memcpy(block.data(),
              "00000001000\0"
              "00000000001\0",
              24);
  block[ustar::kGnuExtensionExtended.offset] = more ? 1 : 0;
  return block;
}

ScanResult Scan(const std::string& bytes) {
  ScratchDir dir;
  const std::string path = dir.File("a.tar");
  WriteWholeFile(path, bytes);
  platform::FileHandle file;
  EXPECT_TRUE(platform::OpenFile(BytesToWide(path), platform::Access::kRead,
                                 platform::Share::kReadWrite, platform::Disposition::kOpenExisting,
                                 &file)
                  .ok());
  ScanResult result = ScanArchive(file);
  platform::CloseFile(file);
  return result;
}

const std::string kEntry = Member('0', "0123456789", "plain");
const std::string kMarker = Zeros(1024);

struct ScanCase {
  const char* label;
  std::string archive;
  ScanStop stop;
  std::size_t at;  // kEnd: where the next header goes; otherwise where the scan stopped
};

std::vector<ScanCase> Cases() {
  std::vector<ScanCase> cases;
  auto end = [&](const char* label, const std::string& before, const std::string& after = kMarker) {
    cases.push_back({label, before + after, ScanStop::kEnd, before.size()});
  };
  auto stop = [&](const char* label, const std::string& archive, ScanStop why, std::size_t at) {
    cases.push_back({label, archive, why, at});
  };

  // Old GNU sparse entries: extension blocks up to the first whose byte 504 is zero.
  {
    Raw sparse;
    sparse.magic = kGnuMagic;
    sparse.typeflag = 'S';
    sparse.size_field = Octal(1000);
    sparse.sparse_extended = 1;
    const std::string two = Block(sparse) + Extension(true) + Extension(false) + ZeroLed(1024);
    end("sparse with two extension blocks", two + kEntry);
    sparse.sparse_extended = 0;
    end("sparse without extension blocks", Block(sparse) + ZeroLed(1024) + kEntry);
    sparse.sparse_extended = 1;
    stop("sparse extension blocks cut off", Block(sparse) + Extension(true), ScanStop::kTruncated,
         0);
    stop("sparse data cut off", kEntry + Block(sparse) + Extension(false) + ZeroLed(500),
         ScanStop::kTruncated, kEntry.size());
  }
  // star's sparse entries: POSIX magic, and access and change times where
  // the old GNU header has its map and flag; the map is in the data.
  {
    Raw star;
    star.typeflag = 'S';
    star.size_field = Octal(1536);
    TarHeader times{};
    // atime: its seventh digit lies on the old GNU "is extended" byte (482).
    PutField(times, BlockField{476, 12}, std::string("14567134012", 12));
    PutField(times, BlockField{488, 12}, std::string("14567134013", 12));  // ctime
    std::string block = Block(star);
    std::copy(times.begin() + 476, times.begin() + 500, block.begin() + 476);
    TarHeader fixed;
    std::copy(block.begin(), block.end(), fixed.begin());
    const std::string header = Bytes(testing::Rechecksum(fixed));
    end("star sparse header carries just its size's data", header + ZeroLed(1536) + kEntry);
    star.magic = std::string("ustar\0" "00", 8);
    star.sparse_extended = 1;  // whatever stands there
    end("flag byte under the POSIX magic counts for nothing",
        Block(star) + ZeroLed(1536) + kEntry);
  }

  // Size fields as other writers pad them.
  for (const char* field : {"        1750", "       1750 ", "      1750\0\0", "000000001750",
                            "0000001750 \0", "1750\0\0\0\0\0\0\0\0"}) {
    Raw raw;
    raw.size_field = std::string(field, 12);
    cases.push_back({field[0] == '1' ? "left-aligned size" : "padded size",
                     Member(raw, ZeroLed(1000)) + kEntry + kMarker, ScanStop::kEnd,
                     512 + 1024 + kEntry.size()});
  }
  {
    Raw huge;  // twelve digits: 8 GiB and more without a terminator
    huge.size_field = "100000000000";
    stop("twelve-digit size past the end", Block(huge) + ZeroLed(4096), ScanStop::kTruncated, 0);
    Raw long_name;
    long_name.name = "././@LongLink";
    long_name.typeflag = 'L';
    long_name.size_field = std::string("12\0\0\0\0\0\0\0\0\0\0", 12);  // 10 bytes
    end("left-aligned long-name size", Member(long_name, "long/name\0") + kEntry);
  }

  // A header whose name begins with a zero byte is an entry like any other.
  {
    Raw unnamed;
    unnamed.name = "";
    unnamed.size_field = Octal(700);
    end("empty name", Member(unnamed, ZeroLed(700)) + kEntry);
    Raw prefix_only;  // a long directory name: the whole path in the prefix field
    prefix_only.name = "";
    prefix_only.typeflag = '5';
    prefix_only.prefix = std::string(120, 'p');
    end("name in the prefix field alone", Block(prefix_only) + kEntry);
    stop("block of zeros with one byte set", kEntry + Zeros(300) + "x" + Zeros(211),
         ScanStop::kBadChecksum, kEntry.size());
  }

  // Links, devices, directories and FIFOs carry no data whatever their size says.
  for (char typeflag : {'1', '2', '3', '4', '5', '6'}) {
    Raw raw;
    raw.typeflag = typeflag;
    raw.size_field = Octal(100);
    end("no data for types 1 to 6", Block(raw) + kEntry);
  }
  for (char typeflag : {'\0', '7', 'D', 'M', 'N', 'V', 'A', 'Z'}) {
    Raw raw;
    raw.typeflag = typeflag;
    raw.size_field = Octal(600);
    end("data for every other type", Member(raw, ZeroLed(600)) + kEntry);
  }

  // Truncated archives: nothing may be written.
  stop("data runs past the end", kEntry + Member('0', ZeroLed(3000)).substr(0, 2048),
       ScanStop::kTruncated, kEntry.size());
  cases.push_back({"data ends at the end, padding missing",
                   kEntry + Member('0', "abc").substr(0, 515), ScanStop::kEnd,
                   kEntry.size() + 1024});
  {
    Raw pax_huge;
    pax_huge.typeflag = 'x';
    const std::string records = Record("size", "100000");
    pax_huge.size_field = Octal(records.size());
    stop("pax size past the end", kEntry + Member(pax_huge, records) + Member('0', "") + kMarker,
         ScanStop::kTruncated, kEntry.size() + 1024);
    pax_huge.size_field = Octal(4000);
    stop("pax records past the end", Member(pax_huge, records), ScanStop::kTruncated, 0);
  }

  // Checksums read as the readers read them.
  {
    Raw nul_inside;
    nul_inside.checksum = "%o";  // digits, NUL, then digits that are not read
    nul_inside.checksum_tail = std::string(
        "\0"
        "36\0",
        4);
    end("checksum ends at its NUL", Block(nul_inside) + kEntry);
    Raw blanks;
    blanks.checksum = "  %o ";
    blanks.checksum_tail = "";
    end("checksum with leading blanks", Block(blanks) + kEntry);
    Raw wrong;
    wrong.checksum = "%07o1";  // the sum times eight plus one
    wrong.checksum_tail = "";
    stop("checksum wrong", kEntry + Block(wrong), ScanStop::kBadChecksum, kEntry.size());
  }

  // Pax extended headers (x, and Solaris' X) size the entry after them; a
  // global header is an entry of its own.
  for (char typeflag : {'x', 'X'}) {
    Raw pax;
    pax.typeflag = typeflag;
    const std::string records = Record("path", "p") + Record("size", "2000");
    pax.size_field = Octal(records.size());
    end("pax size record", Member(pax, records) + Block(Raw{}) + Padded(ZeroLed(2000)) + kEntry);
    Raw dir;
    dir.typeflag = '5';
    end("pax size record on a directory", Member(pax, records) + Block(dir) + kEntry);
  }
  {
    Raw global;
    global.typeflag = 'g';
    const std::string records = Record("comment", "global") + Record("size", "9999");
    global.size_field = Octal(records.size());
    end("global header", Member(global, records) + kEntry);
  }

  // Headers that describe an entry that never came: the next header takes their place.
  {
    Raw pax;
    pax.typeflag = 'x';
    const std::string records = Record("path", std::string(200, 'q'));
    pax.size_field = Octal(records.size());
    Raw long_name;
    long_name.name = "././@LongLink";
    long_name.typeflag = 'L';
    long_name.size_field = Octal(200);
    for (const std::string& waiting :
         {Member(pax, records), Member(long_name, std::string(200, 'n')),
          Member(pax, records) + Member(long_name, std::string(200, 'n'))}) {
      cases.push_back(
          {"header without its entry", kEntry + waiting + kMarker, ScanStop::kEnd, kEntry.size()});
      cases.push_back(
          {"header without its entry, no marker", kEntry + waiting, ScanStop::kEnd, kEntry.size()});
    }
  }

  // Files that are not archives, though their first byte is zero.
  {
    std::string font = Zeros(1) + std::string("\x01\0\0\0\x0c\0\x80\0\x03\0\x40OS/2", 15);
    font.resize(4096, 'f');
    stop("font-like file", font, ScanStop::kBadChecksum, 0);
    std::string video = std::string(
        "\0\0\0\x20"
        "ftypisom\0\0\x02\0",
        16);
    video.resize(3000, 'v');
    stop("video-like file", video, ScanStop::kBadChecksum, 0);
    stop("short file", std::string("\0\0\x01", 3), ScanStop::kShortFile, 0);
    end("short file of zeros", "", Zeros(300));
    end("empty file", "", "");
  }
  {
    Raw negative;
    negative.size_field = std::string(12, '\xFF');
    stop("negative base-256 size", kEntry + Block(negative) + kMarker, ScanStop::kBadSize,
         kEntry.size());
  }
  return cases;
}

TEST(ScanRulesTest, Table) {
  for (const ScanCase& c : Cases()) {
    SCOPED_TRACE(c.label);
    const ScanResult result = Scan(c.archive);
    EXPECT_EQ(result.stop, c.stop) << DescribeScanFailure(result);
    if (c.stop == ScanStop::kEnd) {
      EXPECT_EQ(result.end.offset, static_cast<std::int64_t>(c.at));
    } else {
      EXPECT_EQ(result.at, static_cast<std::int64_t>(c.at));
    }
  }
}

// The trace's explanation is the scan's own result: what it met and where,
// however far behind a large pax header that lies.
TEST(ScanRulesTest, ExplanationNamesWhatTheScanMet) {
  Raw pax;
  pax.typeflag = 'x';
  const std::string records = Record("comment", std::string(2 << 20, 'c'));
  pax.size_field = Octal(records.size());
  Raw damaged;
  damaged.checksum = "%07o1";
  damaged.checksum_tail = "";
  const std::string behind_pax = Member(pax, records) + Member('0', "x");
  const struct {
    std::string archive;
    std::string why;
  } cases[] = {
      {behind_pax + Block(damaged),
       "not a tar archive (bad checksum at offset " + std::to_string(behind_pax.size()) + ")"},
      {"hello", "not a tar archive (5 bytes, not zero, less than a block)"},
      {kEntry + Member('0', ZeroLed(3000)).substr(0, 2048),
       "truncated archive (the entry at offset 1024 runs past the end of the file at 3072)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(DescribeScanFailure(Scan(c.archive)), c.why);
  }
}

}  // namespace
}  // namespace zeltar

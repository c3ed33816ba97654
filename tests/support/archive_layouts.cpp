// Archives laid out as other writers and this archiver leave them, and where
// the next header goes in each.
#include "support/archive_layouts.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "support/tar_blocks.h"
#include "tar/header.h"

namespace zeltar::testing {
namespace {

const std::string kEntry = RawMember('0', "0123456789", "plain");
const std::string kMarker = Zeros(1024);

}  // namespace

std::string ZeroLed(std::size_t count) {
  std::string data(count, 'd');
  data[0] = data[1] = '\0';
  return data;
}

std::string RawBlock(const RawHeader& raw) {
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
  char digits[32];
  std::snprintf(digits, sizeof digits, "%011zo", size);
  return std::string(digits) + std::string(1, '\0');
}

std::string RawMember(char typeflag, const std::string& data, std::string name) {
  RawHeader raw;
  raw.name = std::move(name);
  raw.typeflag = typeflag;
  raw.size_field = Octal(data.size());
  return RawBlock(raw) + Padded(data);
}

std::string RawMember(const RawHeader& raw, const std::string& data) {
  return RawBlock(raw) + Padded(data);
}

std::string PaxRecordText(std::string_view key, std::string_view value) {
  std::string body = " " + std::string(key) + "=" + std::string(value) + "\n";
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

std::string SparseExtension(bool more) {
  std::string block = Zeros(512);
  std::memcpy(block.data(),
              "00000001000\0"
              "00000000001\0",
              24);
  block[ustar::kGnuExtensionExtended.offset] = more ? 1 : 0;
  return block;
}

std::vector<ArchiveLayout> ArchiveLayouts() {
  std::vector<ArchiveLayout> cases;
  auto end = [&](const char* label, const std::string& before, const std::string& after = kMarker) {
    cases.push_back({label, before + after, ScanStop::kEnd, before.size()});
  };
  auto stop = [&](const char* label, const std::string& archive, ScanStop why, std::size_t at) {
    cases.push_back({label, archive, why, at});
  };

  // Old GNU sparse entries: extension blocks up to the first whose byte 504 is zero.
  {
    RawHeader sparse;
    sparse.magic = kGnuMagic;
    sparse.typeflag = 'S';
    sparse.size_field = Octal(1000);
    sparse.sparse_extended = 1;
    const std::string two =
        RawBlock(sparse) + SparseExtension(true) + SparseExtension(false) + ZeroLed(1024);
    end("sparse with two extension blocks", two + kEntry);
    sparse.sparse_extended = 0;
    end("sparse without extension blocks", RawBlock(sparse) + ZeroLed(1024) + kEntry);
    sparse.sparse_extended = 1;
    stop("sparse extension blocks cut off", RawBlock(sparse) + SparseExtension(true),
         ScanStop::kTruncated, 0);
    stop("sparse data cut off", kEntry + RawBlock(sparse) + SparseExtension(false) + ZeroLed(500),
         ScanStop::kTruncated, kEntry.size());
  }
  // star's sparse entries: POSIX magic, and access and change times where
  // the old GNU header has its map and flag; the map is in the data.
  {
    RawHeader star;
    star.typeflag = 'S';
    star.size_field = Octal(1536);
    TarHeader times{};
    // atime: its seventh digit lies on the old GNU "is extended" byte (482).
    PutField(times, BlockField{476, 12}, std::string("14567134012", 12));
    PutField(times, BlockField{488, 12}, std::string("14567134013", 12));  // ctime
    std::string block = RawBlock(star);
    std::copy(times.begin() + 476, times.begin() + 500, block.begin() + 476);
    TarHeader fixed;
    std::copy(block.begin(), block.end(), fixed.begin());
    const std::string header = Bytes(testing::Rechecksum(fixed));
    end("star sparse header carries just its size's data", header + ZeroLed(1536) + kEntry);
    star.magic = std::string(
        "ustar\0"
        "00",
        8);
    star.sparse_extended = 1;  // whatever stands there
    end("flag byte under the POSIX magic counts for nothing",
        RawBlock(star) + ZeroLed(1536) + kEntry);
  }

  // Size fields as other writers pad them.
  for (const char* field : {"        1750", "       1750 ", "      1750\0\0", "000000001750",
                            "0000001750 \0", "1750\0\0\0\0\0\0\0\0"}) {
    RawHeader raw;
    raw.size_field = std::string(field, 12);
    cases.push_back({field[0] == '1' ? "left-aligned size" : "padded size",
                     RawMember(raw, ZeroLed(1000)) + kEntry + kMarker, ScanStop::kEnd,
                     512 + 1024 + kEntry.size()});
  }
  {
    RawHeader huge;  // twelve digits: 8 GiB and more without a terminator
    huge.size_field = "100000000000";
    stop("twelve-digit size past the end", RawBlock(huge) + ZeroLed(4096), ScanStop::kTruncated, 0);
    RawHeader long_name;
    long_name.name = "././@LongLink";
    long_name.typeflag = 'L';
    long_name.size_field = std::string("12\0\0\0\0\0\0\0\0\0\0", 12);  // 10 bytes
    end("left-aligned long-name size", RawMember(long_name, "long/name\0") + kEntry);
  }

  // A header whose name begins with a zero byte is an entry like any other.
  {
    RawHeader unnamed;
    unnamed.name = "";
    unnamed.size_field = Octal(700);
    end("empty name", RawMember(unnamed, ZeroLed(700)) + kEntry);
    RawHeader prefix_only;  // a long directory name: the whole path in the prefix field
    prefix_only.name = "";
    prefix_only.typeflag = '5';
    prefix_only.prefix = std::string(120, 'p');
    end("name in the prefix field alone", RawBlock(prefix_only) + kEntry);
    stop("block of zeros with one byte set", kEntry + Zeros(300) + "x" + Zeros(211),
         ScanStop::kBadChecksum, kEntry.size());
  }

  // Links, devices, directories and FIFOs carry no data whatever their size says.
  for (char typeflag : {'1', '2', '3', '4', '5', '6'}) {
    RawHeader raw;
    raw.typeflag = typeflag;
    raw.size_field = Octal(100);
    end("no data for types 1 to 6", RawBlock(raw) + kEntry);
  }
  for (char typeflag : {'\0', '7', 'D', 'M', 'N', 'V', 'A', 'Z'}) {
    RawHeader raw;
    raw.typeflag = typeflag;
    raw.size_field = Octal(600);
    end("data for every other type", RawMember(raw, ZeroLed(600)) + kEntry);
  }

  // Truncated archives: nothing may be written.
  stop("data runs past the end", kEntry + RawMember('0', ZeroLed(3000)).substr(0, 2048),
       ScanStop::kTruncated, kEntry.size());
  // The blocks count whole: a file that ends inside the last data block is
  // truncated too, whatever the header before it is.
  stop("data ends at the end, padding missing", kEntry + RawMember('0', "abc").substr(0, 515),
       ScanStop::kTruncated, kEntry.size());
  stop("a global header that promises 1 byte, the file ends 4 bytes into its block",
       RawMember('g', "x").substr(0, 516), ScanStop::kTruncated, 0);
  stop("a leftover extended header's 90 bytes of records, no padding",
       RawMember('x', PaxRecordText("path", std::string(81, 'p'))).substr(0, 602),
       ScanStop::kTruncated, 0);
  {
    RawHeader pax_huge;
    pax_huge.typeflag = 'x';
    const std::string records = PaxRecordText("size", "100000");
    pax_huge.size_field = Octal(records.size());
    stop("pax size past the end",
         kEntry + RawMember(pax_huge, records) + RawMember('0', "") + kMarker, ScanStop::kTruncated,
         kEntry.size() + 1024);
    pax_huge.size_field = Octal(4000);
    stop("pax records past the end", RawMember(pax_huge, records), ScanStop::kTruncated, 0);
  }

  // Checksums read as the readers read them.
  {
    RawHeader nul_inside;
    nul_inside.checksum = "%o";  // digits, NUL, then digits that are not read
    nul_inside.checksum_tail = std::string(
        "\0"
        "36\0",
        4);
    end("checksum ends at its NUL", RawBlock(nul_inside) + kEntry);
    RawHeader blanks;
    blanks.checksum = "  %o ";
    blanks.checksum_tail = "";
    end("checksum with leading blanks", RawBlock(blanks) + kEntry);
    RawHeader wrong;
    wrong.checksum = "%07o1";  // the sum times eight plus one
    wrong.checksum_tail = "";
    stop("checksum wrong", kEntry + RawBlock(wrong), ScanStop::kBadChecksum, kEntry.size());
  }

  // Pax extended headers (x, and Solaris' X) size the entry after them; a
  // global header is an entry of its own.
  for (char typeflag : {'x', 'X'}) {
    RawHeader pax;
    pax.typeflag = typeflag;
    const std::string records = PaxRecordText("path", "p") + PaxRecordText("size", "2000");
    pax.size_field = Octal(records.size());
    end("pax size record",
        RawMember(pax, records) + RawBlock(RawHeader{}) + Padded(ZeroLed(2000)) + kEntry);
    RawHeader dir;
    dir.typeflag = '5';
    end("pax size record on a directory", RawMember(pax, records) + RawBlock(dir) + kEntry);
  }
  {
    RawHeader global;
    global.typeflag = 'g';
    const std::string records = PaxRecordText("comment", "global") + PaxRecordText("size", "9999");
    global.size_field = Octal(records.size());
    end("global header", RawMember(global, records) + kEntry);
  }

  // Headers that describe an entry that never came: the next header takes their place.
  {
    RawHeader pax;
    pax.typeflag = 'x';
    const std::string records = PaxRecordText("path", std::string(200, 'q'));
    pax.size_field = Octal(records.size());
    RawHeader long_name;
    long_name.name = "././@LongLink";
    long_name.typeflag = 'L';
    long_name.size_field = Octal(200);
    for (const std::string& waiting :
         {RawMember(pax, records), RawMember(long_name, std::string(200, 'n')),
          RawMember(pax, records) + RawMember(long_name, std::string(200, 'n'))}) {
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
    RawHeader negative;
    negative.size_field = std::string(12, '\xFF');
    stop("negative base-256 size", kEntry + RawBlock(negative) + kMarker, ScanStop::kBadSize,
         kEntry.size());
  }
  // Headers that describe an entry that never came, as a writer stopped
  // after them left them.
  {
    const std::string old = Member("old", '0', "old data");
    const std::string pax = Member("././@PaxHeader", 'x', "10 size=3\n");
    const std::string path_only = Member("././@PaxHeader", 'x', "13 path=abcd\n");
    const std::string long_name = Member("././@LongLink", 'L', "a/very/long/name");
    end("pax size record, file ends", old, pax);
    end("pax size record, end marker", old, pax + kMarker);
    end("pax path record, end marker", old, path_only + kMarker);
    end("two pax headers", old, pax + path_only + kMarker);
    stop("pax records cut short", old + pax.substr(0, 600), ScanStop::kTruncated, old.size());
    end("GNU long name", old, long_name + kMarker);
    end("pax header with its entry", old + pax + Member("p", '0', "abc"));
  }

  // Archives as this archiver writes them.
  end("an entry of 1000 bytes", Member("first", '0', Data(1000)));
  end("zeros up to 10240 bytes", Member("first", '0', Data(100)), Zeros(10240 - 1024));
  end("file ends right after a header", Bytes(BuildTarHeader("h", false, 0, 0)), "");
  end("our header with an empty name", Bytes(BuildTarHeader("", false, 0, 0)));
  {
    TarHeader block = BuildTarHeader("b256", false, 0, 0);
    PutField(block, ustar::kSize, std::string("\x80\0\0\0\0\0\0\0\0\0\x03\xE8", 12));  // 1000
    end("base-256 size", Bytes(Rechecksum(block)) + Padded(Data(1000)));
    const std::string records =
        "13 size=1000\n"
        "15 mtime=12345\n";
    TarHeader pax =
        BuildTarHeader("./PaxHeaders/x", false, static_cast<std::int64_t>(records.size()), 0);
    pax[ustar::kTypeflag.offset] = ustar::kPaxHeader;
    // The entry's own size field says 0: its size is in the record.
    end("pax size record before our header", Bytes(Rechecksum(pax)) + Padded(records) +
                                                 Bytes(BuildTarHeader("x", false, 0, 0)) +
                                                 Padded(Data(1000)));
  }

  // Files that are not archives, or archives that end in a way that leaves
  // nowhere to write.
  stop("512 bytes of a", std::string(512, 'a'), ScanStop::kBadChecksum, 0);
  stop("text file", "line one\r\nline two\r\n" + std::string(3000, 't'), ScanStop::kBadChecksum, 0);
  stop("short non-zero file", "hello", ScanStop::kShortFile, 0);
  stop("one byte", "\x01", ScanStop::kShortFile, 0);
  {
    TarHeader bad_checksum = BuildTarHeader("second", false, 0, 0);
    bad_checksum[0] = 'S';
    const std::string first = Member("first", '0', Data(10));
    stop("damaged second header", first + Bytes(bad_checksum) + kMarker, ScanStop::kBadChecksum,
         first.size());
  }
  stop("last entry cut short",  // says 1000 bytes, holds 100 of them
       Bytes(BuildTarHeader("cut", false, 1000, 0)) + Data(100), ScanStop::kTruncated, 0);
  stop("first byte zero, then no header", Zeros(1) + std::string(4000, 'f'), ScanStop::kBadChecksum,
       0);
  {
    TarHeader block = BuildTarHeader("neg", false, 0, 0);
    PutField(block, ustar::kSize, std::string(12, '\xFF'));
    stop("our header with a negative base-256 size", Bytes(Rechecksum(block)) + kMarker,
         ScanStop::kBadSize, 0);
  }
  return cases;
}

}  // namespace zeltar::testing

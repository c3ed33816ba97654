// Every byte of the header block, and the octal field it is built from.
#include "tar/header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "support/archive_layouts.h"
#include "support/tar_blocks.h"
#include "tar/tar_block.h"

namespace zeltar {
namespace {

using testing::Bytes;
using testing::FieldAt;
using testing::UstarChecksum;

// Checks that `field` begins with `expected` and zeroes those bytes, so that
// a final all-zero check catches any byte the header should not have set.
void TakeField(TarHeader& block, BlockField field, std::string_view expected) {
  // A failure here leaves only this helper, not the calling test, and the field then keeps its
  // bytes for the final all-zero check.
  ASSERT_LE(expected.size(), field.width);
  EXPECT_EQ(std::string(block.data() + field.offset, expected.size()), std::string(expected))
      << "field at offset " << field.offset;
  // Only the expected bytes are zeroed, not the whole field. Whatever follows a short text such as
  // "nobody" within its field is therefore still judged by the final check.
  std::fill_n(block.begin() + field.offset, expected.size(), '\0');
}

// Seven octal digits and a NUL, so 5031 becomes "0011647" and a NUL. A block's 512 bytes add up to
// at most 130560, six octal digits, so a checksum is never cut to its first seven.
std::string Octal7(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%07o", value);
  return std::string(text, 7) + std::string(1, '\0');
}

struct HeaderCase {
  const char* label;
  std::string name;
  bool is_directory;
  std::int64_t size;
  std::int64_t stamp;
  std::string name_field;  // the whole 100-byte name field
  std::string size_field;  // the whole 12-byte size field
  std::string mtime_field;
  // Left empty, it makes TakeField compare and zero nothing; the final all-zero check then proves
  // that the prefix field is unset.
  std::string prefix = "";  // the prefix field's text
};
// googletest finds this through the argument's namespace and prints the label in place of the raw
// bytes of the struct.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.label; }

// Pads with NULs up to 100 bytes, which also demands that nothing follows a short name in its
// field. A longer name would be cut without notice.
std::string NameField(std::string name) {
  name.resize(100, '\0');
  return name;
}

// The NUL is added as a counted string, because one written inside a literal would end the text
// when it is converted to std::string.
std::string Z(std::string text) { return text + std::string(1, '\0'); }

// The expected size field once octal digits no longer suffice: 0x80 in the first byte, the number
// big-endian at the far end. For 8589934592, which is 0x0200000000, the tail has 5 bytes and
// starts at index 7. The tail may have at most 11 bytes, or it would overwrite the marker.
std::string Base256(std::initializer_list<unsigned char> tail) {
  std::string field(12, '\0');
  field[0] = static_cast<char>(0x80);
  std::size_t i = 12 - tail.size();
  for (unsigned char byte : tail) field[i++] = static_cast<char>(byte);
  return field;
}

// These strings sit on the field limits: 100 bytes fill the name field and 155 the prefix field.
// They stand above the tables that use them, since objects of one file are initialized in the
// order of their definitions.
const std::string kName100(100, 'n');
const std::string kDirName101 = std::string(100, 'd') + "/";
const std::string kPrefix155(155, 'p');

class HeaderBlockTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderBlockTest, EveryByte) {
  const HeaderCase& c = GetParam();
  TarHeader block = BuildTarHeader(c.name, c.is_directory, c.size, c.stamp);
  // Has to be computed while the block is whole, because each TakeField below zeroes part of what
  // is summed.
  const unsigned checksum = UstarChecksum(block);

  TakeField(block, ustar::kName, c.name_field);
  TakeField(block, ustar::kMode, Z(c.is_directory ? "0000755" : "0000644"));
  // Octal 0177776 is 65534, the number that the uid and gid records of the extended header spell
  // in decimal.
  TakeField(block, ustar::kUid, Z("0177776"));
  TakeField(block, ustar::kGid, Z("0177776"));
  TakeField(block, ustar::kSize, c.size_field);
  TakeField(block, ustar::kMtime, c.mtime_field);
  TakeField(block, ustar::kChecksum, Octal7(checksum));
  TakeField(block, ustar::kTypeflag, c.is_directory ? "5" : "0");
  TakeField(block, ustar::kMagic, Z("ustar"));
  TakeField(block, ustar::kVersion, "00");
  // No NUL is expected explicitly after the two owner names; the final check finds anything but
  // zeros there.
  TakeField(block, ustar::kUname, "nobody");
  TakeField(block, ustar::kGname, "nogroup");
  TakeField(block, ustar::kPrefix, c.prefix);
  // By now each expected byte has been zeroed, so a remaining one lies in a field not listed
  // above, behind a short value or in the block's padding.
  EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](char b) { return b == '\0'; }))
      << "a byte outside the fields is set";
}

// The names walk along the limits: 155 + 1 + 100 = 256 bytes still split into prefix and name,
// while one more byte leaves no split and only the first 100 bytes are kept. The sizes do the
// same: 8589934591 is eleven octal sevens, the last value written as digits, and the next one goes
// over to base 256. A directory's size field is 0 even when 1234 is passed in.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderBlockTest,
    ::testing::Values(
        HeaderCase{"EmptyFile", "a.txt", false, 0, 0, NameField("a.txt"), Z("00000000000"),
                   Z("00000000000")},
        HeaderCase{"SizeAndStamp", "data/a.txt", false, 1000, 951827696, NameField("data/a.txt"),
                   Z("00000001750"), Z("07056736360")},
        HeaderCase{"DirectoryIgnoresSize", "docs/", true, 1234, 1705307400, NameField("docs/"),
                   Z("00000000000"), Z("14551166410")},
        HeaderCase{"Name100FillsField", kName100, false, 1, 0, kName100, Z("00000000001"),
                   Z("00000000000")},
        HeaderCase{"Name101LosesLastByte", kName100 + "x", false, 1, 0, kName100, Z("00000000001"),
                   Z("00000000000")},
        HeaderCase{"LongDirectoryLosesSlash", kDirName101, true, 0, 0, std::string(100, 'd'),
                   Z("00000000000"), Z("00000000000")},
        HeaderCase{"Name101SplitAtItsSlash", "p/" + std::string(99, 'n'), false, 1, 0,
                   NameField(std::string(99, 'n')), Z("00000000001"), Z("00000000000"), "p"},
        HeaderCase{"Name256SplitFillsBothFields", kPrefix155 + "/" + kName100, false, 1, 0,
                   kName100, Z("00000000001"), Z("00000000000"), kPrefix155},
        HeaderCase{"LongDirectoryKeepsSlashInNameField", "d/" + std::string(99, 'e') + "/", true, 0,
                   0, NameField(std::string(99, 'e') + "/"), Z("00000000000"), Z("00000000000"),
                   "d"},
        HeaderCase{"UnsplittableName257IsCut", kPrefix155 + "/" + kName100 + "x", false, 1, 0,
                   std::string(100, 'p'), Z("00000000001"), Z("00000000000")},
        HeaderCase{"EmptyName", "", false, 0, 0, NameField(""), Z("00000000000"), Z("00000000000")},
        HeaderCase{"Largest32Bit", "big", false, 2147483647, 2147483647, NameField("big"),
                   Z("17777777777"), Z("17777777777")},
        HeaderCase{"StampAfter2038", "late", false, 0, 4294967296, NameField("late"),
                   Z("00000000000"), Z("40000000000")},
        HeaderCase{"LargestOctalSize", "huge", false, 8589934591, 0, NameField("huge"),
                   Z("77777777777"), Z("00000000000")},
        HeaderCase{"Base256At8GiB", "huge", false, 8589934592, 0, NameField("huge"),
                   Base256({0x02, 0x00, 0x00, 0x00, 0x00}), Z("00000000000")},
        HeaderCase{"Base256Bytes", "huge", false, 0x0123456789ABLL, 0, NameField("huge"),
                   Base256({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}), Z("00000000000")}),
    [](const auto& info) { return std::string(info.param.label); });

// The table test compares the stored checksum with a computed one, so an error common to both
// would pass; the fixed number catches it. The sum counts the checksum field itself as eight
// blanks, 256 of the 5031.
TEST(HeaderBlockTest, ChecksumOfEmptyFileIs5031) {
  TarHeader block = BuildTarHeader("a.txt", false, 0, 0);
  EXPECT_EQ(FieldAt(Bytes(block), 0, ustar::kChecksum), Z("0011647"));
  EXPECT_EQ(UstarChecksum(block), 5031);
}

// The name holds bytes above 0x7F, a blank, a semicolon and a backslash, and none may be converted
// at this level. In the checksum such high bytes depend on signedness: 0xE9 adds 233 as an
// unsigned byte but -23 as a signed one.
TEST(HeaderBlockTest, NameBytesKeptAsTheyAre) {
  const std::string name = "\x81\xE9 x;y\\z";
  TarHeader block = BuildTarHeader(name, false, 0, 0);
  EXPECT_EQ(std::string(block.data(), name.size()), name);
  EXPECT_EQ(FieldAt(Bytes(block), 0, ustar::kChecksum), Octal7(UstarChecksum(block)));
}

TEST(SplitUstarNameTest, Table) {
  struct Fields {
    std::string prefix;
    std::string name;
  };
  struct Case {
    const char* label;
    std::string name;
    // No value means that the name can't be stored in the two fields. A name that fits whole has a
    // value, with an empty prefix.
    std::optional<Fields> expected;
  };
  const std::string n98(98, 'n');
  const std::string n99(99, 'n');
  const std::string n100(100, 'n');
  // A name over 100 bytes is split at the first slash that leaves 1 to 100 bytes behind it,
  // provided the prefix has 1 to 155. In "a/b/c/" and 98 more bytes, the first slash leaves 102
  // and the second 100, so the prefix is "a/b". Where that slash comes after byte 155, as with the
  // prefix of 156, there is no split.
  const Case cases[] = {
      {"fits", n100, Fields{"", n100}},
      {"short", "a/b", Fields{"", "a/b"}},
      {"no slash", n100 + "x", std::nullopt},
      {"shortest prefix wins", "a/b/" + n98, Fields{"a", "b/" + n98}},
      {"the only slash leaves 101 bytes", "a/" + n100 + "x", std::nullopt},
      {"first slash leaving at most 100", "a/b/c/" + n98, Fields{"a/b", "c/" + n98}},
      {"prefix of 155", kPrefix155 + "/" + n100, Fields{kPrefix155, n100}},
      {"prefix of 156", kPrefix155 + "p/" + n99, std::nullopt},
      {"empty prefix", "/" + n100, std::nullopt},
      {"leading slash kept in the prefix", "/a/" + n99, Fields{"/a", n99}},
      {"nothing behind the slash", std::string(150, 'e') + "/", std::nullopt},
      {"directory split before its slash", "d/" + n99 + "/", Fields{"d", n99 + "/"}},
      {"double slash", "a//" + n99, Fields{"a", "/" + n99}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<UstarName> split = SplitUstarName(c.name);
    // Ends the test on a mismatch, so that the single check below covers reading both optionals.
    ASSERT_EQ(split.has_value(), c.expected.has_value());
    if (!split) continue;
    EXPECT_EQ(split->prefix, c.expected->prefix);
    EXPECT_EQ(split->name, c.expected->name);
    // Readers join the two with a slash and get the name back.
    EXPECT_EQ(split->prefix.empty() ? std::string(split->name)
                                    : std::string(split->prefix) + "/" + std::string(split->name),
              c.name);
  }
}

// The length in front counts its own digits, the blank and the newline: "9 path=a" is 1 + 1 + 6
// bytes and the newline, 9 in all.
TEST(PaxRecordTest, LengthCountsTheWholeRecord) {
  EXPECT_EQ(PaxRecord("path", "a"), "9 path=a\n");
  EXPECT_EQ(PaxRecord("hdrcharset", "BINARY"), "21 hdrcharset=BINARY\n");
  // With 90 bytes of value the rest of the record takes 97, and two digits make 99. With 91 it
  // takes 98; two digits would make 100, which needs three, so the length is 101 and no record is
  // 100 bytes long.
  EXPECT_EQ(PaxRecord("path", std::string(90, 'v')), "99 path=" + std::string(90, 'v') + "\n");
  EXPECT_EQ(PaxRecord("path", std::string(91, 'v')), "101 path=" + std::string(91, 'v') + "\n");
  // Sizes up to 1099 take the length from one digit to four, past each point where another digit
  // changes the sum. stoul stops at the blank, so it reads just the length.
  for (std::size_t size = 0; size < 1100; ++size) {
    const std::string record = PaxRecord("path", std::string(size, 'v'));
    ASSERT_EQ(std::stoul(record), record.size()) << size;
  }
}

// The last component is used, with a trailing slash ignored. "./PaxHeaders/" takes 13 bytes, which
// leaves 87 for the component in a name field of 100.
TEST(PaxHeaderNameTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"dir/sub/file", "./PaxHeaders/file"},
      {"name", "./PaxHeaders/name"},
      {"dir/sub/", "./PaxHeaders/sub"},
      {"a/" + std::string(120, 'b'), "./PaxHeaders/" + std::string(87, 'b')},  // 100 bytes in all
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(PaxHeaderName(name), expected);
  }
}

struct PaxCase {
  const char* label;
  std::string name;
  // When false, a hdrcharset=BINARY record is expected ahead of the path record.
  bool name_is_text;
  std::string records;
  // Bits for the records that must be written even though the ustar fields could hold the value; 0
  // leaves just what the name itself needs.
  std::uint8_t fields = 0;
  bool is_directory = false;
};
void PrintTo(const PaxCase& c, std::ostream* os) { *os << c.label; }

class PaxHeaderTest : public ::testing::TestWithParam<PaxCase> {};

TEST_P(PaxHeaderTest, EveryByte) {
  const PaxCase& c = GetParam();
  PaxEntry entry;
  entry.name = c.name;
  entry.name_is_text = c.name_is_text;
  entry.is_directory = c.is_directory;
  // Size and stamp are the same for all cases, and the expected records spell them out. The
  // directory case gets 1234 too, yet its record must say 0.
  entry.size = 1234;
  entry.stamp = 1705307400;
  entry.fields = c.fields;
  const std::string extended = BuildPaxHeader(entry);
  // One header block and the records rounded up to whole blocks: 1111 bytes of records take 3, so
  // 2048 in all. A wrong size must end the test here, since substr throws when it starts past the
  // end and the padding length below would wrap around.
  ASSERT_EQ(extended.size(), 512 + (c.records.size() + 511) / 512 * 512);
  // The blank in front keeps "linkpath=" from matching. A case without a path record has no place
  // to cut the name out.
  if (c.records.find(" path=") != std::string::npos) {
    // The same bytes with the name left out, for a name written from its own memory.
    const PaxHeaderParts parts = BuildPaxHeaderParts(entry);
    EXPECT_TRUE(parts.before.ends_with(" path="));
    EXPECT_EQ(parts.before + c.name + parts.after, extended);
  }
  EXPECT_EQ(extended.substr(512, c.records.size()), c.records);
  EXPECT_EQ(extended.substr(512 + c.records.size()),
            std::string(extended.size() - 512 - c.records.size(), '\0'));

  TarHeader block;
  std::copy_n(extended.begin(), 512, block.begin());
  const unsigned checksum = UstarChecksum(block);
  TakeField(block, ustar::kName, NameField(PaxHeaderName(c.name)));
  TakeField(block, ustar::kMode, Z("0000644"));
  TakeField(block, ustar::kUid, Z("0177776"));
  TakeField(block, ustar::kGid, Z("0177776"));
  // The size field counts the records without the zeros that pad the last block.
  TakeField(block, ustar::kSize, testing::Octal(c.records.size()));
  TakeField(block, ustar::kMtime, Z("14551166410"));
  TakeField(block, ustar::kChecksum, Octal7(checksum));
  TakeField(block, ustar::kTypeflag, "x");
  TakeField(block, ustar::kMagic, Z("ustar"));
  TakeField(block, ustar::kVersion, "00");
  TakeField(block, ustar::kUname, "nobody");
  TakeField(block, ustar::kGname, "nogroup");
  // The prefix field isn't taken above, so this also proves it empty: the extended header's own
  // name is never split.
  EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](char b) { return b == '\0'; }))
      << "a byte outside the fields is set";
}

// 120 bytes without a slash can't be split, so this name always needs a path record.
const std::string kLongName = std::string(120, 'l');
const std::string kLongRecord = "130 path=" + kLongName + "\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, PaxHeaderTest,
    ::testing::Values(
        // path= holds the bytes the ustar fields hold, never converted.
        PaxCase{"TextPath", "d\xC3\xA9/" + kLongName, true,
                "134 path=d\xC3\xA9/" + kLongName + "\n"},
        PaxCase{"BinaryPath", "d\x82/" + kLongName, false,
                "21 hdrcharset=BINARY\n133 path=d\x82/" + kLongName + "\n"},
        PaxCase{"LongDirectory", kLongName + "/", true, "131 path=" + kLongName + "/\n"},
        PaxCase{"RecordsOfThreeBlocks", std::string(1100, 'm'), true,
                "1111 path=" + std::string(1100, 'm') + "\n"},
        // Fields that a global header set, each back to the entry's own value.
        PaxCase{"EveryGlobalField", "short", true,
                "14 path=short\n13 size=1234\n20 mtime=1705307400\n13 uid=65534\n"
                "13 gid=65534\n16 uname=nobody\n17 gname=nogroup\n13 linkpath=\n",
                0xFF},
        PaxCase{"GlobalSizeOfADirectory", "dir/", true, "9 size=0\n", kPaxSize, true},
        PaxCase{"GlobalPathOfABinaryName", "n\x82", false, "21 hdrcharset=BINARY\n11 path=n\x82\n",
                kPaxPath}),
    [](const auto& info) { return std::string(info.param.label); });

// An empty string stands for no extended header. That holds for a name of exactly 100 bytes and
// for one of 256 that splits, and the second shows that a non-text name alone doesn't call for
// one.
TEST(PaxHeaderTest, NoneForANameTheUstarFieldsHold) {
  EXPECT_EQ(BuildPaxHeader(PaxEntry{kName100, true}), "");
  EXPECT_EQ(BuildPaxHeader(PaxEntry{kPrefix155 + "/" + kName100, false}), "");
}

TEST(PaxHeaderTest, NameIsTextWhenAsciiOrUtf8UnderCodePage65001) {
  EXPECT_TRUE(PaxNameIsText("plain/name.txt", 437));
  EXPECT_FALSE(PaxNameIsText("caf\x82", 437));
  // The same bytes as in the next check, which are valid UTF-8; only the code page makes the
  // difference.
  EXPECT_FALSE(PaxNameIsText("caf\xC3\xA9", 1252));
  EXPECT_TRUE(PaxNameIsText("caf\xC3\xA9", 65001));
  EXPECT_FALSE(PaxNameIsText("caf\xE9", 65001));  // not UTF-8: its bytes go as they are
}

// Numbers go in as octal digits with zeros in front; a stamp too large for
// its field keeps only its low-order digits, a negative one is 0.
TEST(BuildTarHeaderTest, NumbersInOctal) {
  struct Case {
    std::int64_t value;
    const char* digits;
  };
  // The last value is an octal literal, 8589934591, the largest that eleven digits hold. Each
  // value serves as size and as stamp, so both fields are checked at once.
  const Case cases[] = {
      {0, "00000000000"},
      {1234, "00000002322"},
      {2147483647, "17777777777"},
      {077777777777, "77777777777"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string block = Bytes(BuildTarHeader("a", false, c.value, c.value));
    EXPECT_EQ(FieldAt(block, 0, ustar::kSize), Z(c.digits));
    EXPECT_EQ(FieldAt(block, 0, ustar::kMtime), Z(c.digits));
  }
  // This is 8 to the power of 11, plus 5: twelve digits, of which the low eleven stay. The size is
  // 0 here because a size that large would be written in base 256.
  const std::string past = Bytes(BuildTarHeader("a", false, 0, 0100000000005));
  EXPECT_EQ(FieldAt(past, 0, ustar::kMtime), Z("00000000005"));
  const std::string negative = Bytes(BuildTarHeader("a", false, 0, -5));
  EXPECT_EQ(FieldAt(negative, 0, ustar::kMtime), Z("00000000000"));
}

}  // namespace
}  // namespace zeltar

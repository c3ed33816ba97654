// How the end-of-archive scan reads size fields, checksums and pax records.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/archive_layouts.h"
#include "support/tar_blocks.h"
#include "tar/archive_end.h"
#include "tar/header_fields.h"
#include "tar/header.h"

namespace zeltar {
namespace {

using testing::PaxRecordText;

// What the parser gives for `records` fed whole.
std::optional<std::int64_t> PaxSizeRecord(std::string_view records) {
  // A new parser for each call, so that a size found in one case cannot show up in the next.
  PaxSizeParser parser;
  parser.Feed(records);
  return parser.size();
}
using testing::PutField;

// Everything outside the size field stays zero, the checksum too, so the tests that use this block
// read the size without a valid header around it.
TarHeader WithSizeField(std::string_view field) {
  TarHeader block{};
  PutField(block, ustar::kSize, field);
  return block;
}

TEST(HeaderSizeFieldTest, Table) {
  struct Case {
    const char* label;
    std::string field;  // the whole size field
    std::optional<std::int64_t> size;
  };
  // A NUL written inside a plain literal would end the string when it is converted, so the
  // terminator is added as a string of its own.
  const std::string z(1, '\0');
  // Octal 1750 is 512 + 448 + 40 = 1000. Eleven octal digits reach 8^11 - 1 = 8589934591, and a
  // twelfth in place of the terminator gives 8^11. In the base-256 rows the first byte 0x80 marks
  // the form and the rest is a big-endian number: 0x03 0xE8 is 1000, and 0x02 with four bytes
  // behind it is 2 * 2^32 = 8589934592. Those literals hold NULs, so their length is passed along.
  const Case cases[] = {
      {"octal", "00000001750" + z, 1000},
      {"largest octal", "77777777777" + z, 8589934591},
      {"blank terminator", "00000001750 ", 1000},
      {"leading blanks", "       1750 ", 1000},
      {"leading blanks, NUL terminators", "      1750" + z + z, 1000},
      {"leading TABs", "\t\t\t\t\t\t\t1750" + z, 1000},
      {"blank first digit", " 0000001750" + z, 1000},
      {"twelve digits, no terminator", "100000000000", 8589934592},
      {"ten digits, blank and NUL", "0000001750 " + z, 1000},
      {"left-aligned", "1750" + std::string(8, '\0'), 1000},
      {"left-aligned with blanks", "77777       ", 32767},
      // Past the digits only blanks up to the first NUL: anything else makes
      // the field no number, as GNU tar and tarfile read it.
      {"digits, a blank, more digits", "000010 1750" + z, std::nullopt},
      {"digits end at another byte", "0001x001750" + z, std::nullopt},
      {"junk right after the digits", "0000000005x" + z, std::nullopt},
      {"junk after a NUL", "0000000005" + z + "x", 5},
      {"digits, blanks, NUL, digits", "0000005 " + z + "777", 5},
      {"blanks, NUL, junk", "   " + z + "xxxxxxxx", 0},
      {"a byte above 0x7F after the digits", "0000000005\xE9" + z, std::nullopt},
      {"all blanks", std::string(12, ' '), 0},
      {"all TABs", std::string(12, '\t'), 0},
      {"all zero", std::string(12, '\0'), 0},
      {"base-256 8 GiB", std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12), 8589934592},
      {"base-256 small", std::string("\x80\0\0\0\0\0\0\0\0\0\x03\xE8", 12), 1000},
      {"base-256 negative", std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 12),
       std::nullopt},
      {"base-256 absurd", std::string("\x80\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 12),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Catches a miscounted literal in the table before its result is compared, since a field of
    // another length would test a different layout than its label says.
    ASSERT_EQ(c.field.size(), 12u);
    EXPECT_EQ(HeaderSizeField(WithSizeField(c.field)), c.size);
  }
}

// Every length of leading digits, each followed by every kind of byte that
// can end them, reads from a header as the field alone reads.
TEST(HeaderSizeFieldTest, HeaderReadsAsTheFieldAlone) {
  // "/" lies just below "0" and "8" just above "7", so they catch a range check that is off by
  // one. 0xB0 and 0xB7 are "0" and "7" with the high bit set and would pass for digits if that bit
  // were dropped.
  const std::string ends[] = {std::string(1, '\0'), " ", "\t", "8", "/", "x", "\xB0", "\xB7"};
  for (std::size_t digits = 0; digits <= 12; ++digits) {
    for (const std::string& end : ends) {
      for (const char* rest : {"", "0", " ", "7x"}) {
        std::string field;
        // Gives 4, 2, 7, 5, 3, 1, 6 and then repeats. No digit is zero and neighbours differ, so a
        // digit that is skipped, doubled or swapped with its neighbour changes the value.
        for (std::size_t i = 0; i < digits; ++i) field += static_cast<char>('1' + (i * 5 + 3) % 7);
        // The added NULs and the cut make each field exactly 12 bytes. With 11 digits only the
        // ending byte still fits, and with 12 the ending is cut off too, which leaves a field
        // without a terminator.
        field = (field + end + rest + std::string(12, '\0')).substr(0, 12);
        SCOPED_TRACE(::testing::PrintToString(field));
        // Compares two ways of reading with each other and not with a known number; the fixed
        // values are in the table above.
        EXPECT_EQ(HeaderSizeField(WithSizeField(field)), NumericField(field, true));
      }
    }
  }
}

TEST(HeaderSizeFieldTest, ReadsWhatTheHeaderWrites) {
  // 8589934591 is the last size that fits in eleven octal digits and 8589934592 the first that
  // does not, so the list covers both sides of the point where the header needs another form.
  for (std::int64_t size :
       {0LL, 1LL, 1000LL, 2147483647LL, 8589934591LL, 8589934592LL, 1099511627776LL}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(HeaderSizeField(BuildTarHeader("f", false, size, 0)), size);
  }
}

TEST(HasValidChecksumTest, Table) {
  // The block is taken by value, so "high" can serve two cases, and the field is stored as given,
  // with no new sum worked out.
  auto set_checksum = [](TarHeader block, std::string_view field) {
    PutField(block, ustar::kChecksum, field);
    return block;
  };
  // A name with bytes above 0x7F sums differently as signed and unsigned values.
  TarHeader high = BuildTarHeader("\xE9\xE9\xE9", false, 0, 0);
  int unsigned_sum = 0, signed_sum = 0;
  for (std::size_t i = 0; i < high.size(); ++i) {
    const bool in_field = i >= ustar::kChecksum.offset && i < ustar::kChecksum.end();
    // The checksum field counts as eight blanks, whatever it holds, because the sum cannot include
    // its own digits.
    char byte = in_field ? ' ' : high[i];
    unsigned_sum += static_cast<unsigned char>(byte);
    // A 0xE9 byte adds 233 to the unsigned sum and -23 to this one, so each such byte sets the two
    // 256 apart.
    signed_sum += static_cast<signed char>(byte);
  }
  // Seven octal digits and a NUL, or six digits, a NUL and a blank (older writers).
  auto octal = [](int value, bool six_digits) {
    char text[16] = {};
    std::snprintf(text, sizeof text, six_digits ? "%06o" : "%07o", static_cast<unsigned>(value));
    // The length takes in the NUL that snprintf wrote: six digits and NUL make 7 bytes, and the
    // blank added below fills the field to 8; seven digits and NUL are 8 already.
    std::string field(text, six_digits ? 7 : 8);
    if (six_digits) field += ' ';
    return field;
  };
  TarHeader flipped = BuildTarHeader("a.txt", false, 0, 0);
  // Changed after the header was built, so the stored checksum is still that of the former bytes.
  flipped[300] = 'x';
  TarHeader text_block;
  text_block.fill('a');

  struct Case {
    const char* label;
    TarHeader block;
    bool valid;
  };
  // The empty "a.txt" header sums to 5031, octal 11647, and 11650 is one more. The 0x80 row holds
  // 0x13A7, which is 5031 too, so it is refused for its form and not for its value. Some literals
  // are split after \0 because a digit right behind it would become part of the escape.
  const Case cases[] = {
      {"as built", BuildTarHeader("a.txt", false, 1000, 1705307400), true},
      {"base-256 size", BuildTarHeader("huge", false, 8589934592, 0), true},
      {"unsigned sum", set_checksum(high, octal(unsigned_sum, false)), true},
      {"signed sum", set_checksum(high, octal(signed_sum, true)), true},
      {"old style: six digits, zero, blank",
       set_checksum(BuildTarHeader("a.txt", false, 0, 0), std::string("011647\0 ", 8)), true},
      {"leading blanks", set_checksum(BuildTarHeader("a.txt", false, 0, 0), "  11647 "), true},
      {"one byte changed", flipped, false},
      {"off by one",
       set_checksum(BuildTarHeader("a.txt", false, 0, 0), std::string("0011650\0", 8)), false},
      {"empty field", set_checksum(BuildTarHeader("a.txt", false, 0, 0), "        "), false},
      {"digits after a blank",
       set_checksum(BuildTarHeader("a.txt", false, 0, 0), std::string("0011 647", 8)), false},
      {"digits end at a NUL, more digits behind it",
       set_checksum(BuildTarHeader("a.txt", false, 0, 0), std::string("11647\0"
                                                                      "3\0",
                                                                      8)),
       true},
      {"NUL then the wrong digits",
       set_checksum(BuildTarHeader("a.txt", false, 0, 0), std::string("1164\0"
                                                                      "736",
                                                                      8)),
       false},
      {"junk after the digits", set_checksum(BuildTarHeader("a.txt", false, 0, 0),
                                              std::string("011647x\0", 8)),
       false},
      {"junk after a NUL", set_checksum(BuildTarHeader("a.txt", false, 0, 0),
                                        std::string("011647\0x", 8)),
       true},
      // Base-256 is for sizes only.
      {"a leading 0x80 byte", set_checksum(BuildTarHeader("a.txt", false, 0, 0),
                                           std::string("\x80\0\0\0\0\0\x13\xA7", 8)),
       false},
      {"512 bytes of text", text_block, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(HasValidChecksum(c.block), c.valid);
  }
}

TEST(PaxSizeRecordTest, Table) {
  struct Case {
    const char* label;
    std::string records;
    std::optional<std::int64_t> size;
  };
  // A record's length counts the whole record, its own digits and the newline included: "99
  // size=5\n" claims more bytes than there are, and "5 size=5\n" would end after "siz". A key ends
  // at the first "=", so "comment=size=9" sets no size. A broken record ends the reading but keeps
  // the size found before it.
  const Case cases[] = {
      {"size alone", PaxRecordText("size", "8589934592"), 8589934592},
      {"among others",
       PaxRecordText("path", std::string(300, 'p')) + PaxRecordText("size", "12345") +
           PaxRecordText("mtime", "1.5"),
       12345},
      {"last one wins", PaxRecordText("size", "1") + PaxRecordText("size", "2"), 2},
      {"value with '=' in an earlier record",
       PaxRecordText("comment", "size=9") + PaxRecordText("size", "7"), 7},
      {"other keys ending in size",
       PaxRecordText("GNU.sparse.size", "99") + PaxRecordText("sizes", "5"), std::nullopt},
      {"no records", "", std::nullopt},
      {"leading zeros", PaxRecordText("size", std::string(40, '0') + "1500"), 1500},
      {"zero padded with zeros", PaxRecordText("size", "000"), 0},
      {"not a number", PaxRecordText("size", "12x"), std::nullopt},
      {"not a number behind zeros", PaxRecordText("size", std::string(40, '0') + "x"),
       std::nullopt},
      {"empty value", PaxRecordText("size", ""), std::nullopt},
      {"wrong length", "99 size=5\n", std::nullopt},
      {"length too short", "5 size=5\n", std::nullopt},
      {"broken after a good record", PaxRecordText("size", "3") + "xx size=4\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(PaxSizeRecord(c.records), c.size);
  }
}

TEST(PaxSizeRecordTest, NumbersBeyondAnyRealSizeAreNotSizes) {
  // The limit applies to the value and not to the number of digits: 2^62 passes, 2^62 + 1 does
  // not, and 123 behind a long run of zeros is still 123.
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

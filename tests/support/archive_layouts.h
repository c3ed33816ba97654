// Archives laid out as other writers and this archiver leave them, each with
// where the next header goes (or where and why a scan gives up), shared by the
// scan's tests and the append's tests; and the builders of other writers'
// headers they are made of.
#ifndef ZELTAR_TESTS_SUPPORT_ARCHIVE_LAYOUTS_H_
#define ZELTAR_TESTS_SUPPORT_ARCHIVE_LAYOUTS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tar/archive_end.h"

namespace zeltar::testing {

// A header block as another writer lays it out: the size field exactly as
// given, typeflag, and a checksum of six digits, NUL and blank (or the sum
// printed by `checksum` and followed by `checksum_tail`).
struct RawHeader {
  std::string name = "member";
  char typeflag = '0';
  std::string size_field = std::string("00000000000\0", 12);
  std::string prefix;
  std::string checksum = "%06o";
  std::string checksum_tail = std::string("\0 ", 2);
  int sparse_extended = 0;  // whether extension blocks follow an old GNU sparse header
  // Magic and version: POSIX "ustar\0" "00", or old GNU "ustar  \0".
  std::string magic = std::string(
      "ustar\0"
      "00",
      8);
};

// The old GNU magic and version, "ustar  \0".
inline const std::string kGnuMagic("ustar  \0", 8);

// The block `raw` describes, with its checksum.
std::string RawBlock(const RawHeader& raw);

// A member of the given type: header with an octal size field, then `data`
// padded to whole blocks.
std::string RawMember(char typeflag, const std::string& data, std::string name = "member");
std::string RawMember(const RawHeader& raw, const std::string& data);

// A size field of eleven octal digits and a NUL.
std::string Octal(std::size_t size);

// Data whose first bytes are zero: a scan that lands in it ends there.
std::string ZeroLed(std::size_t count);

// One pax record with its length prefix computed.
std::string PaxRecordText(std::string_view key, std::string_view value);

// An extension block of an old GNU sparse header; `more`: another one follows.
std::string SparseExtension(bool more);

struct ArchiveLayout {
  const char* label;
  std::string archive;
  ScanStop stop;
  std::size_t at;  // kEnd: where the next header goes; otherwise where the scan stopped
};

// Every layout, each with a label that says what it shows.
std::vector<ArchiveLayout> ArchiveLayouts();

}  // namespace zeltar::testing

#endif  // ZELTAR_TESTS_SUPPORT_ARCHIVE_LAYOUTS_H_

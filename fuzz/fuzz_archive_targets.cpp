// Fuzz target bodies over the archive scan and append, and the entry headers.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "config/ini.h"
#include "driver/command_line.h"
#include "fuzz_support.h"
#include "fuzz_targets.h"
#include "platform/platform.h"
#include "support/exact_utf8.h"
#include "support/fresh_scan.h"
#include "tar/append.h"
#include "tar/archive_end.h"
#include "tar/block_sizes.h"
#include "tar/header.h"
#include "tar/header_fields.h"
#include "tar/list_line.h"
#include "text/conversion.h"
#include "text/number.h"
#include "text/text_file.h"

namespace zeltar::fuzz {
namespace {

namespace fs = std::filesystem;

// Counts reads and refuses them past a limit, so that a scan that stops
// advancing is reported instead of running forever.
struct ReadBudget {
  // Has to be set before the hook is installed: at its default of 0 the first read is already
  // refused.
  long long limit = 0;
  long long reads = 0;
  // Stays set once a read was refused. FuzzScanAppend resets reads between the scan and the append
  // but not this flag, so one check afterwards covers both.
  bool exceeded = false;
};

// Hook for platform::SetFaultHook; context is the ReadBudget handed over with it. Operations other
// than reads pass uncounted, and the count goes up before the comparison, so with a limit of 32
// the 33rd read is the first refused.
platform::Fault CountReads(platform::SysOp op, platform::FileHandle, void* context) {
  auto* budget = static_cast<ReadBudget*>(context);
  if (op != platform::SysOp::kRead) return {};
  if (++budget->reads > budget->limit) {
    budget->exceeded = true;
    return platform::Status{platform::Error::kIo, 5};
  }
  return {};
}

// Holds the hook for one scope. The budget must outlive the guard, and guards must not nest: the
// destructor clears the hook instead of putting an earlier one back.
class BudgetGuard {
 public:
  explicit BudgetGuard(ReadBudget* budget) { platform::SetFaultHook(CountReads, budget); }
  ~BudgetGuard() { platform::SetFaultHook(nullptr, nullptr); }
};

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t code = lead;
    // Lead bytes C0 and C1 could only begin overlong two-byte forms, so starting at C2 spares
    // two-byte sequences the range check that the longer ones get below.
    if (lead >= 0xC2 && lead < 0xE0) {
      extra = 1, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      extra = 2, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead < 0xF5) {
      extra = 3, code = lead & 0x07;
    } else if (lead >= 0x80) {
      return false;
    }
    // size() - i is at least 1 here, so a single byte passes, while a three-byte lead with one
    // byte behind it (2 >= 2) is refused before the loop could read past the end.
    if (extra >= text.size() - i) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      code = (code << 6) | (next & 0x3F);
    }
    if ((extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (extra == 3 && (code < 0x10000 || code > 0x10FFFF))) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// The records of pax extended header data as (key, value), in order; empty
// when a record's length does not match it.
std::optional<std::vector<std::pair<std::string, std::string>>> PaxRecords(std::string_view data) {
  // A record is its decimal length, a blank, key=value and LF, and the length counts all of these,
  // its own digits included: "12 path=abc" plus LF is 12 bytes. Empty data gives an empty list,
  // not nullopt.
  std::vector<std::pair<std::string, std::string>> records;
  while (!data.empty()) {
    const std::size_t blank = data.find(' ');
    if (blank == 0 || blank == std::string_view::npos) return std::nullopt;
    std::size_t length = 0;
    for (char c : data.substr(0, blank)) {
      // Testing the length before it is multiplied keeps it from overflowing on a long run of
      // digits.
      if (c < '0' || c > '9' || length > data.size()) return std::nullopt;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    // A length of blank + 2 would leave nothing between the blank and the LF. Refusing it, and
    // lengths past the data, keeps the index here and the subtraction below in range.
    if (length <= blank + 2 || length > data.size() || data[length - 1] != '\n') {
      return std::nullopt;
    }
    const std::string_view record = data.substr(blank + 1, length - blank - 2);
    // The first equals sign separates key from value, so a value may hold more of them.
    const std::size_t equals = record.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    records.emplace_back(record.substr(0, equals), record.substr(equals + 1));
    data.remove_prefix(length);
  }
  return records;
}

}  // namespace

// Scans an arbitrary archive for the place of the next header, appends one entry, then checks that
// the entry landed there, that the bytes before it are untouched and that a second scan ends right
// behind it.
int FuzzScanAppend(const std::uint8_t* data, std::size_t size) {
  InitOnce();
  if (size > (1u << 18)) return 0;
  const std::string archive = ScratchFile("fuzz.tar");
  const std::string source = ScratchFile("source");
  // Data that begins with a zero byte: a later scan that lands inside it would
  // take it for the end of the archive and write over it.
  static const std::string kSourceData = [] {
    std::string bytes(700, '\0');
    // Every seventh byte is zero, and so is byte 512, where the value wraps to 0; thus both data
    // blocks begin with a zero byte.
    for (std::size_t i = 1; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 7 ? i : 0);
    return bytes;
  }();
  const std::string_view before = Text(data, size);
  WriteFile(archive, before);
  WriteFile(source, kSourceData);

  ReadBudget budget;
  // Grows with the number of blocks in the input: an empty one gets 32 reads, one of 1024 bytes
  // gets 40.
  budget.limit = 4 * static_cast<long long>(size / 512 + 8);
  std::optional<std::int64_t> header_at;
  {
    BudgetGuard guard(&budget);
    // Must run before the append, since it predicts from the untouched archive where the new
    // header has to go.
    header_at = testing::ScannedEnd(archive);
    budget.reads = 0;
    // The bytes and their order are the same in every mode: no flushes, so
    // that a run of the target tries inputs instead of waiting for the disk.
    AppendTarEntry(archive, source + ";fuzz/new", {}, SyncMode::kNone);
  }
  if (!Check(!budget.exceeded, "every scan step advances")) return 0;

  const std::uint64_t length = fs::file_size(archive);
  if (!Check(length >= size, "the archive never gets shorter")) return 0;
  if (!header_at) {
    // The length is compared as well because ReadRange stops at size and would not show bytes
    // added behind it.
    Check(length == size && ReadRange(archive, 0, size) == before,
          "an archive the scan refuses is left as it was");
    return 0;
  }
  const std::int64_t at = *header_at;
  if (!Check(at >= 0 && at % 512 == 0, "the header goes at a block boundary")) return 0;
  // The scan's end may exceed the input's length; only bytes that were in the input can be
  // compared.
  const std::size_t kept = static_cast<std::size_t>(std::min<std::int64_t>(at, size));
  Check(ReadRange(archive, 0, kept) == before.substr(0, kept),
        "the bytes before the new header are unchanged");

  // One header block, 700 data bytes padded to 1024, and two zero blocks as end marker.
  const std::string entry = ReadRange(archive, static_cast<std::uint64_t>(at), 512 + 1024 + 1024);
  if (!Check(entry.size() == 512 + 1024 + 1024, "the entry and the end marker are written")) {
    return 0;
  }
  TarHeader header;
  std::copy_n(entry.begin(), 512, header.begin());
  Check(HasValidChecksum(header), "the new header's checksum is valid");
  // Nine bytes, so that the terminating zero is compared too and a longer name with the same
  // beginning fails.
  Check(entry.compare(0, 9, "fuzz/new\0", 9) == 0, "the new header names the entry");
  Check(HeaderSizeField(header) == std::optional<std::int64_t>(700), "the header gives the size");
  Check(entry.compare(512, 700, kSourceData) == 0, "the data follows the header");
  Check(entry.find_first_not_of('\0', 512 + 700) == std::string::npos,
        "padding and end marker are zero");

  const std::optional<std::int64_t> next = testing::ScannedEnd(archive);
  Check(next == std::optional<std::int64_t>(at + 512 + 1024),
        "the next scan lands right after the new entry");
  return 0;
}

// The first input byte picks the code page and the rest is a list line. The name taken from it is
// put through both header builders, and the scan then has to agree with their result.
int FuzzEntryHeaders(const std::uint8_t* data, std::size_t size) {
  InitOnce();
  if (size < 1 || size > 4096) return 0;
  static constexpr const char16_t* kCodePages[] = {u"437", u"1252", u"65001"};
  const char16_t* code_page = kCodePages[data[0] % 3];
  platform::SetEnvironmentValue(u"ZELTAR_OEM_CP", code_page);
  const ListEntry entry = TakeListEntryApart(std::string(Text(data + 1, size - 1)));
  const std::string name(entry.entry_name());
  if (name.empty()) return 0;

  const std::optional<std::string> utf8 = testing::ExactUtf8(name);
  if (utf8) Check(IsUtf8(*utf8), "a name converted to UTF-8 is well-formed UTF-8");
  // The view makes this compare the characters; two plain pointers would compare addresses.
  if (platform::BackendName() == "posix" && code_page != std::u16string_view(u"65001")) {
    Check(utf8.has_value(), "every byte of code pages 437 and 1252 converts");
  }
  const TarHeader header = BuildTarHeader(name, entry.is_directory, 0, 1705307400);
  const bool is_text = PaxNameIsText(name, platform::CodePageNumber(ConversionCodePage()));
  PaxEntry pax;
  pax.name = name;
  pax.name_is_text = is_text;
  pax.is_directory = entry.is_directory;
  pax.stamp = 1705307400;
  const std::string extended = BuildPaxHeader(pax);
  Check(HasValidChecksum(header), "the header's checksum is valid");
  const auto field = [&header](BlockField f) {
    const std::string_view bytes(header.data() + f.offset, f.width);
    // A name that fills its field has no terminating zero; find then gives npos and substr keeps
    // the full width.
    return bytes.substr(0, bytes.find('\0'));
  };

  if (const std::optional<UstarName> split = SplitUstarName(name)) {
    Check(extended.empty(), "a name the ustar fields hold has no extended header");
    Check(split->name.size() <= ustar::kName.width && split->prefix.size() <= ustar::kPrefix.width,
          "the split parts fit their fields");
    // The slash at the split is stored in neither part, so it is put back here: prefix "a" and
    // name "b" give "a/b".
    const std::string joined = split->prefix.empty()
                                   ? std::string(split->name)
                                   : std::string(split->prefix) + "/" + std::string(split->name);
    Check(joined == name, "prefix and name join back to the whole name");
    // The field lambda stops at the first zero byte, so a name that contains one could not match
    // its split part.
    if (name.find('\0') == std::string::npos) {
      Check(field(ustar::kName) == split->name && field(ustar::kPrefix) == split->prefix,
            "the header holds the split parts");
    }
  } else {
    if (!Check(!extended.empty() && extended.size() % kBlockSize == 0,
               "a name the ustar fields cannot hold has an extended header of whole blocks")) {
      return 0;
    }
    TarHeader pax;
    std::copy_n(extended.begin(), pax.size(), pax.begin());
    Check(HasValidChecksum(pax), "the extended header's checksum is valid");
    Check(pax[ustar::kTypeflag.offset] == ustar::kPaxHeader, "the extended header is typeflag x");
    const std::optional<std::int64_t> records_size = HeaderSizeField(pax);
    // The records are padded to whole blocks behind one header block. Passing this also guarantees
    // that the body view below stays inside extended.
    if (!Check(records_size && *records_size > 0 &&
                   RoundUpToBlock(*records_size) + kBlockSize ==
                       static_cast<std::int64_t>(extended.size()),
               "the records fill the extended header's blocks")) {
      return 0;
    }
    const std::string_view body(extended.data() + kBlockSize,
                                static_cast<std::size_t>(*records_size));
    const auto records = PaxRecords(body);
    if (!Check(records.has_value(), "every record's length counts the record")) return 0;
    using Records = std::vector<std::pair<std::string, std::string>>;
    const Records expected =
        is_text ? Records{{"path", name}} : Records{{"hdrcharset", "BINARY"}, {"path", name}};
    // Vector equality also fails on extra records or another order, so hdrcharset has to come
    // before path.
    Check(*records == expected, "path= holds the name's own bytes, marked binary unless text");
    PaxSizeParser sizes;
    sizes.Feed(body);
    Check(!sizes.size(), "the records size no entry");
    // Appending a field's width of zeros before cutting covers both cases: a short name is
    // compared with its zero padding, a long one with its first bytes.
    Check(std::string_view(header.data(), ustar::kName.width) ==
              (name + std::string(ustar::kName.width, '\0')).substr(0, ustar::kName.width),
          "the ustar header holds the name cut to the name field");
  }

  // The scan passes exactly over the headers; without the ustar header, the
  // extended one describes nothing and the next header goes in its place.
  const std::string archive = ScratchFile("headers.tar");
  const std::string end_marker(2 * kBlockSize, '\0');
  // The header was built with size 0, so the end marker follows it directly with no data between.
  WriteFile(archive, extended + std::string(header.data(), header.size()) + end_marker);
  Check(testing::ScannedEnd(archive) ==
            std::optional<std::int64_t>(static_cast<std::int64_t>(extended.size()) + kBlockSize),
        "the scan lands right behind the headers");
  if (!extended.empty()) {
    WriteFile(archive, extended + end_marker);
    Check(testing::ScannedEnd(archive) == std::optional<std::int64_t>(0),
          "an extended header without its entry is where the next header goes");
  }
  return 0;
}

}  // namespace zeltar::fuzz

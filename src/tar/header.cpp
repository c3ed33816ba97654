// Builds the header blocks from a template that holds the fixed texts.
#include "tar/header.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "tar/tar_block.h"
#include "text/characters.h"
#include "text/conversion.h"

namespace zeltar {
namespace {

constexpr std::size_t kNameFieldSize = ustar::kName.width;
constexpr std::size_t kPrefixFieldSize = ustar::kPrefix.width;

// 8^11: the first size that eleven octal digits cannot hold.
constexpr std::int64_t kOctalSizeLimit = std::int64_t{1} << 33;

// The fields that are the same in every block: uid, gid, magic, version,
// uname, gname. Mode, size, mtime, chksum, typeflag and name are filled per
// entry; every other byte stays zero.
constexpr TarHeader MakeTemplate() {
  TarHeader block{};
  auto put = [&block](BlockField field, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) block[field.offset + i] = text[i];
  };
  put(ustar::kUid, "0177776");
  put(ustar::kGid, "0177776");
  put(ustar::kMagic, "ustar");
  put(ustar::kVersion, "00");
  put(ustar::kUname, "nobody");
  put(ustar::kGname, "nogroup");
  return block;
}

constexpr TarHeader kTemplate = MakeTemplate();
static_assert(sizeof(TarHeader) == kBlockSize, "a header is exactly one block");

// Writes `text` (at most the field's width) at the start of `field`.
void Put(TarHeader& block, BlockField field, std::string_view text) {
  // An empty view may have no data at all, which memcpy must not be given.
  if (!text.empty()) std::memcpy(block.data() + field.offset, text.data(), text.size());
}

// Base-256 size field: marker byte 0x80, then the value big-endian in 11 bytes.
void PutBase256Size(TarHeader& block, std::int64_t size) {
  block[ustar::kSize.offset] = static_cast<char>(0x80);
  auto value = static_cast<std::uint64_t>(size);
  for (std::size_t i = ustar::kSize.end(); i-- > ustar::kSize.offset + 1;) {
    block[i] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
}

// The sum of the bytes of `text`, eight at a time: a word's bytes added in
// pairs side by side (four sums of at most 510), and those four added in the
// top 16 bits by one multiplication.
std::uint32_t ByteSum(std::string_view text) {
  std::uint32_t sum = 0;
  std::size_t pos = 0;
  for (; pos + 8 <= text.size(); pos += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, sizeof word);
    const std::uint64_t pairs = (word & 0x00FF00FF00FF00FFu) + ((word >> 8) & 0x00FF00FF00FF00FFu);
    sum += static_cast<std::uint32_t>((pairs * 0x0001000100010001u) >> 48);
  }
  for (; pos < text.size(); ++pos) sum += static_cast<unsigned char>(text[pos]);
  return sum;
}

// The two octal digits of every value below 64, with the sum of their bytes.
struct OctalPair {
  std::array<char, 2> digits;
  std::uint32_t sum;
};
constexpr std::array<OctalPair, 64> kOctalPairs = [] {
  std::array<OctalPair, 64> pairs{};
  for (int value = 0; value < 64; ++value) {
    const char high = static_cast<char>('0' + value / 8);
    const char low = static_cast<char>('0' + value % 8);
    pairs[value] = {{high, low}, static_cast<std::uint32_t>(high + low)};
  }
  return pairs;
}();

// Writes `value` as `width` octal digits at `at`, zeros in front, two digits
// a step, and gives the sum of the digits' bytes, added up pair by pair.
std::uint32_t PutOctal(char* at, std::int64_t value, std::size_t width) {
  auto rest = static_cast<std::uint64_t>(std::max<std::int64_t>(value, 0));
  std::uint32_t sum = 0;
  std::size_t i = width;
  for (; i >= 2; i -= 2) {
    const OctalPair& pair = kOctalPairs[rest & 63];
    std::memcpy(at + i - 2, pair.digits.data(), 2);
    sum += pair.sum;
    rest >>= 6;
  }
  if (i == 1) {
    at[0] = static_cast<char>('0' + (rest & 7));
    sum += static_cast<unsigned char>(at[0]);
  }
  return sum;
}

// The sum of the bytes of a text known when the program is built.
constexpr std::uint32_t ConstantSum(std::string_view text) {
  std::uint32_t sum = 0;
  for (char byte : text) sum += static_cast<unsigned char>(byte);
  return sum;
}

// Writes `text` into `field` and gives the sum of its bytes.
std::uint32_t PutSummed(TarHeader& block, BlockField field, std::string_view text) {
  Put(block, field, text);
  return ByteSum(text);
}

// The sum of the template's bytes with the checksum field as blanks.
constexpr std::uint32_t TemplateSum() {
  std::uint32_t sum = 0;
  for (char byte : kTemplate) sum += static_cast<unsigned char>(byte);
  return sum + ustar::kChecksum.width * static_cast<unsigned char>(' ');
}
constexpr std::uint32_t kTemplateSum = TemplateSum();

// A mode field's text with the sum of its bytes, both known when the program is built.
struct FileMode {
  std::string_view text;
  std::uint32_t sum;
};
constexpr FileMode kFileMode{"0000644", ConstantSum("0000644")};
constexpr FileMode kDirectoryMode{"0000755", ConstantSum("0000755")};

// A header block from the template: the name fields, mode, size, time stamp
// and typeflag, then the checksum. Every field filled here is zero in the
// template, so the sum is the template's and theirs.
TarHeader FinishHeader(const UstarName& fields, const FileMode& mode, std::int64_t size,
                       std::int64_t stamp, char typeflag) {
  TarHeader block = kTemplate;
  std::uint32_t checksum = kTemplateSum;
  checksum += PutSummed(block, ustar::kName, fields.name);
  checksum += PutSummed(block, ustar::kPrefix, fields.prefix);
  Put(block, ustar::kMode, mode.text);
  checksum += mode.sum;
  if (size >= kOctalSizeLimit) {
    PutBase256Size(block, size);
    for (std::size_t i = ustar::kSize.offset; i < ustar::kSize.end(); ++i) {
      checksum += static_cast<unsigned char>(block[i]);
    }
  } else {
    checksum += PutOctal(block.data() + ustar::kSize.offset, size, 11);
  }
  checksum += PutOctal(block.data() + ustar::kMtime.offset, stamp, 11);
  block[ustar::kTypeflag.offset] = typeflag;
  checksum += static_cast<unsigned char>(typeflag);

  // Seven octal digits and a NUL, the sum taken with the field as blanks.
  PutOctal(block.data() + ustar::kChecksum.offset, checksum, 7);
  block[ustar::kChecksum.end() - 1] = '\0';
  return block;
}

}  // namespace

std::optional<UstarName> SplitUstarName(std::string_view name) {
  if (name.size() <= kNameFieldSize) return UstarName{{}, name};
  // The first "/" with at most 100 bytes behind it gives the shortest prefix;
  // when that prefix is too long or the name behind is empty, every later "/" is worse.
  std::size_t slash = name.find('/', name.size() - kNameFieldSize - 1);
  if (slash == 0) slash = name.find('/', 1);  // an empty prefix would read as no prefix
  if (slash == std::string_view::npos || slash > kPrefixFieldSize || slash + 1 == name.size()) {
    return std::nullopt;
  }
  return UstarName{name.substr(0, slash), name.substr(slash + 1)};
}

TarHeader BuildTarHeader(std::string_view name, bool is_directory, std::int64_t size,
                         std::int64_t stamp) {
  const UstarName fields =
      SplitUstarName(name).value_or(UstarName{{}, name.substr(0, kNameFieldSize)});
  return FinishHeader(fields, is_directory ? kDirectoryMode : kFileMode, is_directory ? 0 : size, stamp,
                      is_directory ? ustar::kDirectory : ustar::kRegular);
}

namespace {

// Appends the start of a record whose value has `value_size` bytes, up to
// and with its "=": "LEN key=".
void AppendPaxRecordHead(std::string_view key, std::size_t value_size, std::string* out) {
  const std::size_t body = key.size() + value_size + 3;  // blank, "=" and line feed
  std::size_t length = body + 1;
  while (length != body + std::to_string(length).size()) {
    length = body + std::to_string(length).size();
  }
  *out += std::to_string(length);
  *out += ' ';
  *out += key;
  *out += '=';
}

// Appends the record PaxRecord gives to `out`, without a copy of its own.
void AppendPaxRecord(std::string_view key, std::string_view value, std::string* out) {
  AppendPaxRecordHead(key, value.size(), out);
  *out += value;
  *out += '\n';
}

// The value of the record for `field` (not kPaxPath) that BuildTarHeader's
// fields give `entry`.
std::string PaxValue(const PaxEntry& entry, PaxField field) {
  switch (field) {
    case kPaxSize:
      return std::to_string(entry.is_directory ? 0 : entry.size);
    case kPaxMtime:
      return std::to_string(entry.stamp);
    case kPaxUid:
    case kPaxGid:
      return "65534";
    case kPaxUname:
      return "nobody";
    case kPaxGname:
      return "nogroup";
    case kPaxPath:
    case kPaxLinkpath:  // there is no link
      break;
  }
  return {};
}

}  // namespace

std::string PaxRecord(std::string_view key, std::string_view value) {
  std::string record;
  AppendPaxRecord(key, value, &record);
  return record;
}

std::string PaxHeaderName(std::string_view name) {
  constexpr std::string_view kDirectory = "./PaxHeaders/";
  std::string_view base = name.substr(0, name.find_last_not_of('/') + 1);
  if (std::size_t slash = base.rfind('/'); slash != std::string_view::npos) {
    base.remove_prefix(slash + 1);
  }
  std::string header_name(kDirectory);
  header_name += base.substr(0, kNameFieldSize - kDirectory.size());
  return header_name;
}

std::uint8_t PaxFieldOfKey(std::string_view key) {
  for (const PaxFieldKey& known : kPaxFieldKeys) {
    if (key == known.key) return known.field;
  }
  return 0;
}

bool PaxNameIsText(std::string_view name, std::uint32_t code_page) {
  return IsAscii(name) || (code_page == 65001 && IsValidUtf8(name));
}

namespace {

// BuildPaxHeader's bytes; with `after_name`, those behind the path= record's
// value go there instead, and the value itself nowhere.
std::string BuildPax(const PaxEntry& entry, std::string* after_name) {
  const bool needs_path = !SplitUstarName(entry.name) || (entry.fields & kPaxPath) != 0;
  if (!needs_path && entry.fields == 0) return {};
  const bool name_apart = needs_path && after_name != nullptr;
  // One string holds the header block, the records and the padding, with
  // room for the ustar header that the caller appends: a long name is held
  // once more, not several times (not at all when it goes apart).
  const std::size_t block = static_cast<std::size_t>(kBlockSize);
  std::string extended;
  const std::size_t records_most = (needs_path && !name_apart ? entry.name.size() + 64 : 0) + 256;
  extended.reserve(block + (records_most + block - 1) / block * block + block);
  extended.resize(block);
  std::string* out = &extended;
  // Records are UTF-8 unless hdrcharset says otherwise; it comes first, so that
  // a reader that applies the records in order knows it before path=.
  if (needs_path) {
    if (!entry.name_is_text) AppendPaxRecord("hdrcharset", "BINARY", &extended);
    if (name_apart) {
      AppendPaxRecordHead("path", entry.name.size(), &extended);
      out = after_name;
      out->clear();
      *out += '\n';
    } else {
      AppendPaxRecord("path", entry.name, &extended);
    }
  }
  for (const PaxFieldKey& known : kPaxFieldKeys) {
    if (known.field != kPaxPath && (entry.fields & known.field) != 0) {
      AppendPaxRecord(known.key, PaxValue(entry, known.field), out);
    }
  }
  const std::size_t records_size =
      extended.size() - block + (name_apart ? entry.name.size() + out->size() : 0);
  const std::string header_name = PaxHeaderName(entry.name);
  const TarHeader header =
      FinishHeader(UstarName{{}, header_name}, kFileMode, static_cast<std::int64_t>(records_size),
                   entry.stamp, ustar::kPaxHeader);
  std::copy(header.begin(), header.end(), extended.begin());
  out->resize(out->size() + (block - records_size % block) % block, '\0');
  return extended;
}

}  // namespace

std::string BuildPaxHeader(const PaxEntry& entry) { return BuildPax(entry, nullptr); }

PaxHeaderParts BuildPaxHeaderParts(const PaxEntry& entry) {
  PaxHeaderParts parts;
  parts.before = BuildPax(entry, &parts.after);
  return parts;
}

}  // namespace zeltar

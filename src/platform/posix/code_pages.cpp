// POSIX backend: the ANSI and OEM code pages, chosen by the locale, and their conversions.
//
// A UTF-8 locale, or the C/POSIX locale (where Linux names are UTF-8 all the
// same), makes both code pages 65001; a Shift JIS, GBK, EUC-KR or Big5 one
// makes both its Windows code page (932, 936, 949, 950); any other gives 1252
// and 437, as on a US-English Windows. ZELTAR_ANSI_CP and ZELTAR_OEM_CP choose
// others, as long as they keep ASCII as it is: "/I", ";" and the INI syntax
// must still read. 65001, 1252 and 437 are converted here, so that the
// defaults need no iconv modules (a minimal container may have none); every
// other single-byte code page and the four double-byte ones go through iconv,
// and one that cannot be loaded, for whatever reason (no modules, no free
// descriptor, no memory), gives way to the default.
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace zeltar::platform {
namespace {

constexpr int kUtf8CodePage = 65001;

// Bytes 0x80..0xFF of code page 437 (below 0x80 it is ASCII, controls included,
// as MultiByteToWideChar gives them without MB_USEGLYPHCHARS).
constexpr std::array<char16_t, 128> kUpper437 = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Bytes 0x80..0x9F of code page 1252; from 0xA0 on a byte is the code point of
// its value. The five bytes that 1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90,
// 0x9D) map to the code point of the same value, as Windows does, so that their
// round trip keeps them.
constexpr std::array<char16_t, 32> kUpper1252 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// A single-byte code page as two tables: byte to UTF-16 and UTF-16 to byte.
struct SingleByteTable {
  std::array<char16_t, 256> to_wide{};
  std::unordered_map<char16_t, char> to_byte;
};

void FillReverse(SingleByteTable* table) {
  for (int value = 255; value >= 0; --value) {
    table->to_byte[table->to_wide[value]] = static_cast<char>(value);  // lowest byte wins
  }
}

SingleByteTable BuiltInTable(int number) {
  SingleByteTable table;
  for (int value = 0; value < 256; ++value) {
    char16_t unit = static_cast<char16_t>(value);
    if (number == 437 && value >= 0x80) unit = kUpper437[value - 0x80];
    if (number == 1252 && value >= 0x80 && value < 0xA0) unit = kUpper1252[value - 0x80];
    table.to_wide[value] = unit;
  }
  FillReverse(&table);
  return table;
}

const SingleByteTable& Table437() {
  static const SingleByteTable table = BuiltInTable(437);
  return table;
}

const SingleByteTable& Table1252() {
  static const SingleByteTable table = BuiltInTable(1252);
  return table;
}

bool IsBuiltIn(int number) { return number == 437 || number == 1252 || number == kUtf8CodePage; }

// Builds the table for code page `number` with iconv, or null when iconv knows
// no single-byte set of that number or cannot load it. A byte the set leaves
// undefined maps to the code point of the same value. Nothing iconv gives back
// is trusted beyond one UTF-32 unit per byte.
std::unique_ptr<SingleByteTable> BuildIconvTable(int number) {
  iconv_t converter = reinterpret_cast<iconv_t>(-1);
  for (const char* prefix : {"CP", "IBM"}) {
    char name[16];
    std::snprintf(name, sizeof name, "%s%d", prefix, number);
    converter = iconv_open("UTF-32LE", name);
    if (converter != reinterpret_cast<iconv_t>(-1)) break;
  }
  if (converter == reinterpret_cast<iconv_t>(-1)) return nullptr;
  std::unique_ptr<SingleByteTable> table(new (std::nothrow) SingleByteTable);
  bool single_byte = table != nullptr;
  for (int value = 0; value < 256 && single_byte; ++value) {
    char in = static_cast<char>(value);
    unsigned char out[8] = {};
    char* in_ptr = &in;
    char* out_ptr = reinterpret_cast<char*>(out);
    std::size_t in_left = 1, out_left = sizeof(out);
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    const std::size_t result = iconv(converter, &in_ptr, &in_left, &out_ptr, &out_left);
    char32_t code = static_cast<char32_t>(value);
    if (result == static_cast<std::size_t>(-1)) {
      if (errno == EINVAL) single_byte = false;  // a lead byte: a multi-byte set
    } else if (sizeof(out) - out_left == 4) {
      code = out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<char32_t>(out[3]) << 24);
    }
    if (code > 0xFFFF) code = static_cast<char32_t>(value);
    table->to_wide[value] = static_cast<char16_t>(code);
  }
  iconv_close(converter);
  if (!single_byte) return nullptr;
  try {
    FillReverse(table.get());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return table;
}

// The table for code page `number` (never 65001); null when it is not
// available. An iconv table is built once per process, so that a run converts
// every name alike even when a later load would have gone otherwise.
const SingleByteTable* TableFor(int number) {
  if (number == 437) return &Table437();
  if (number == 1252) return &Table1252();
  static std::map<int, std::unique_ptr<SingleByteTable>> tables;
  try {
    auto found = tables.find(number);
    if (found == tables.end()) found = tables.emplace(number, BuildIconvTable(number)).first;
    return found->second.get();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The double-byte code pages: a lead byte and the byte after it form one
// character, as IsDBCSLeadByteEx and MultiByteToWideChar pair them on Windows.
bool IsDoubleByte(int number) {
  return number == 932 || number == 936 || number == 949 || number == 950;
}

bool IsLeadByteOf(int number, unsigned char byte) {
  if (number == 932) return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
  return IsDoubleByte(number) && byte >= 0x81 && byte <= 0xFE;
}

// The bytes (1 or 2) of the character at `pos`, which begins one.
std::size_t DoubleByteCharacterLength(int number, std::string_view bytes, std::size_t pos) {
  return IsLeadByteOf(number, static_cast<unsigned char>(bytes[pos])) && pos + 1 < bytes.size()
             ? 2
             : 1;
}

// A double-byte code page through iconv (CP932, CP936, CP949, CP950), both
// ways; it closes what it opened.
struct DoubleByteConverter {
  iconv_t to_wide = reinterpret_cast<iconv_t>(-1);   // to UTF-16LE
  iconv_t to_bytes = reinterpret_cast<iconv_t>(-1);  // from UTF-16LE
  DoubleByteConverter() = default;
  DoubleByteConverter(const DoubleByteConverter&) = delete;
  DoubleByteConverter& operator=(const DoubleByteConverter&) = delete;
  ~DoubleByteConverter() {
    if (to_wide != reinterpret_cast<iconv_t>(-1)) iconv_close(to_wide);
    if (to_bytes != reinterpret_cast<iconv_t>(-1)) iconv_close(to_bytes);
  }
};

// One short conversion, taken only when iconv converts all of `in` exactly
// (no refusal, nothing it counts as irreversible).
bool ConvertExactly(iconv_t converter, std::string_view in, std::string* out) {
  char input[8];
  char output[16];
  if (in.size() > sizeof input) return false;
  std::copy(in.begin(), in.end(), input);
  char* in_ptr = input;
  char* out_ptr = output;
  std::size_t in_left = in.size(), out_left = sizeof output;
  iconv(converter, nullptr, nullptr, nullptr, nullptr);
  const std::size_t result = iconv(converter, &in_ptr, &in_left, &out_ptr, &out_left);
  if (result != 0 || in_left != 0) return false;
  out->assign(output, sizeof output - out_left);
  return true;
}

std::string Utf16LeBytes(std::u16string_view wide) {
  std::string bytes;
  for (char16_t unit : wide) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

std::u16string FromUtf16LeBytes(std::string_view bytes) {
  std::u16string wide;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    wide += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                  (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  return wide;
}

// The converter for double-byte code page `number`, or null when iconv cannot
// load it or it does not keep ASCII. Loaded once per process and kept open.
const DoubleByteConverter* DoubleByteFor(int number) {
  static std::map<int, std::unique_ptr<DoubleByteConverter>> converters;
  try {
    auto found = converters.find(number);
    if (found != converters.end()) return found->second.get();
    char name[16];
    std::snprintf(name, sizeof name, "CP%d", number);
    auto converter = std::make_unique<DoubleByteConverter>();
    converter->to_wide = iconv_open("UTF-16LE", name);
    converter->to_bytes = iconv_open(name, "UTF-16LE");
    if (converter->to_wide == reinterpret_cast<iconv_t>(-1) ||
        converter->to_bytes == reinterpret_cast<iconv_t>(-1)) {
      converter.reset();
    }
    for (int value = 0; value < 0x80 && converter; ++value) {
      std::string out;
      if (!ConvertExactly(converter->to_wide, std::string(1, static_cast<char>(value)), &out) ||
          FromUtf16LeBytes(out) != std::u16string(1, static_cast<char16_t>(value))) {
        converter.reset();
      }
    }
    return converters.emplace(number, std::move(converter)).first->second.get();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Character by character. A character iconv does not decode (an unassigned
// pair, a lone lead byte) keeps its ASCII bytes and gives each other byte the
// lone surrogate U+DC00 + byte, which no code page holds.
std::u16string DecodeDoubleByte(const DoubleByteConverter& converter, int number,
                                std::string_view bytes) {
  std::u16string wide;
  wide.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto byte = static_cast<unsigned char>(bytes[pos]);
    if (byte < 0x80) {
      wide += static_cast<char16_t>(byte);
      ++pos;
      continue;
    }
    const std::size_t length = DoubleByteCharacterLength(number, bytes, pos);
    const std::string_view character = bytes.substr(pos, length);
    std::string out;
    if (ConvertExactly(converter.to_wide, character, &out) && !out.empty()) {
      wide += FromUtf16LeBytes(out);
    } else {
      for (char c : character) {
        const auto value = static_cast<unsigned char>(c);
        wide += static_cast<char16_t>(value < 0x80 ? value : 0xDC00 + value);
      }
    }
    pos += length;
  }
  return wide;
}

// A character (a code unit, or a surrogate pair) becomes its bytes only when
// they decode to it again, as WC_NO_BEST_FIT_CHARS asks on Windows; any other
// becomes one "?".
std::string EncodeDoubleByte(const DoubleByteConverter& converter, std::u16string_view wide) {
  std::string bytes;
  bytes.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size();) {
    if (wide[i] < 0x80) {
      bytes += static_cast<char>(wide[i++]);
      continue;
    }
    std::size_t length = 1;
    if (wide[i] >= 0xD800 && wide[i] <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      length = 2;
    }
    const std::string utf16 = Utf16LeBytes(wide.substr(i, length));
    i += length;
    std::string out, back;
    if (ConvertExactly(converter.to_bytes, utf16, &out) && !out.empty() &&
        ConvertExactly(converter.to_wide, out, &back) && back == utf16) {
      bytes += out;
    } else {
      bytes += '?';
    }
  }
  return bytes;
}

// The codeset part of a locale name ("en_US.UTF-8@euro" gives "UTF-8").
std::string CodesetOfName(const std::string& name) {
  const std::size_t dot = name.find('.');
  if (dot == std::string::npos) return {};
  return name.substr(dot + 1, name.find('@', dot) - dot - 1);
}

// A character set's name folded for comparison: "UTF-8", "utf8", "Utf_8" alike.
std::string FoldCodeset(const std::string& codeset) {
  std::string folded;
  for (char c : codeset) {
    if (c == '-' || c == '_') continue;
    folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return folded;
}

// What a locale's character set makes of the code pages: 65001 for UTF-8 and
// for the C/POSIX locale's ASCII (as the C library names it), the Windows code
// page of a double-byte set, 0 for any other (1252 and 437). GB2312 is the
// part of GBK that the C library's zh_CN locales name.
int CodePageOfCodeset(const std::string& codeset) {
  static const std::pair<const char*, int> kCodesets[] = {
      {"utf8", kUtf8CodePage}, {"ansix3.41968", kUtf8CodePage}, {"ascii", kUtf8CodePage},
      {"usascii", kUtf8CodePage}, {"shiftjis", 932}, {"sjis", 932},
      {"gbk", 936}, {"gb2312", 936}, {"euckr", 949}, {"big5", 950},
  };
  const std::string folded = FoldCodeset(codeset);
  for (const auto& [name, number] : kCodesets) {
    if (folded == name) return number;
  }
  return 0;
}

// "C", "POSIX", or nothing at all: the locale every process starts in.
bool IsCLocaleName(const std::string& name) {
  return name.empty() || name == "C" || name == "POSIX";
}

// Whether the C library knows a character set of that name.
bool KnownCodeset(const std::string& codeset) {
  const iconv_t converter = iconv_open("UTF-8", codeset.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(converter);
  return true;
}

// Whether bytes 0x00..0x7F are ASCII in the table.
bool KeepsAscii(const SingleByteTable& table) {
  for (int value = 0; value < 0x80; ++value) {
    if (table.to_wide[value] != value) return false;
  }
  return true;
}

std::string EnvironmentText(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// CodePageOfCodeset of the locale's character set, as setlocale(LC_CTYPE, "")
// and nl_langinfo(CODESET) report it, without changing the process's locale.
// A locale that is named but not installed counts by the character set its
// name gives, as the user who set it meant it; one whose name gives none, or
// one the C library does not know ("xx", "de_DE.bogus"), leaves the C library
// in the C locale, and so counts as that. The answer is kept while LC_ALL,
// LC_CTYPE and LANG stay as they were.
int LocaleCodePage() {
  static std::string known_key;
  static bool known = false;
  static int number = 0;
  const std::string all = EnvironmentText("LC_ALL");
  const std::string ctype = EnvironmentText("LC_CTYPE");
  const std::string lang = EnvironmentText("LANG");
  std::string key = all + '\0' + ctype + '\0' + lang;
  if (known && key == known_key) return number;
  const locale_t locale = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (locale != static_cast<locale_t>(0)) {
    const char* codeset = ::nl_langinfo_l(CODESET, locale);
    number = codeset == nullptr ? 0 : CodePageOfCodeset(codeset);
    ::freelocale(locale);
  } else {
    const std::string& name = !all.empty() ? all : !ctype.empty() ? ctype : lang;
    const std::string codeset = CodesetOfName(name);
    number = CodePageOfCodeset(codeset);
    if (number == 0 && (IsCLocaleName(name) || codeset.empty() || !KnownCodeset(codeset))) {
      number = kUtf8CodePage;
    }
  }
  known_key = std::move(key);
  known = true;
  return number;
}

// The code page number in use for `code_page`: the environment's choice when
// it names an available code page, else the locale's default. `*settled` is
// false when the choice fell back only because its table could not be had.
int WorkOutCodePage(CodePage code_page, bool* settled) {
  const bool ansi = code_page == CodePage::kAnsi;
  const int single_byte = ansi ? 1252 : 437;
  int fallback = LocaleCodePage();
  if (fallback == 0) fallback = single_byte;
  if (IsDoubleByte(fallback) && DoubleByteFor(fallback) == nullptr) {
    *settled = false;
    fallback = single_byte;
  }
  const char* value = std::getenv(ansi ? "ZELTAR_ANSI_CP" : "ZELTAR_OEM_CP");
  if (value == nullptr || *value == '\0') return fallback;
  char* end = nullptr;
  const long number = std::strtol(value, &end, 10);
  if (*end != '\0' || number <= 0 || number > 65535) return fallback;
  if (IsBuiltIn(static_cast<int>(number))) return static_cast<int>(number);
  if (IsDoubleByte(static_cast<int>(number))) {
    if (DoubleByteFor(static_cast<int>(number)) != nullptr) return static_cast<int>(number);
    *settled = false;
    return fallback;
  }
  const SingleByteTable* table = TableFor(static_cast<int>(number));
  // A code page that changes ASCII (EBCDIC) is refused like one that cannot be
  // loaded; other multi-byte sets (UTF-16 among them) never give a table.
  if (table != nullptr && KeepsAscii(*table)) return static_cast<int>(number);
  if (table == nullptr) *settled = false;
  return fallback;
}

// WorkOutCodePage, once per state of the environment rather than for every
// conversion (a run converts every name it opens): a fallback for want of a
// table is worked out again the next time.
int SelectedCodePage(CodePage code_page) {
  struct Known {
    std::uint64_t generation = 0;
    int number = 0;
  };
  static Known known[2];
  Known& slot = known[code_page == CodePage::kAnsi ? 0 : 1];
  const std::uint64_t generation = posix::EnvironmentGeneration();
  if (slot.generation == generation) return slot.number;
  bool settled = true;
  const int number = WorkOutCodePage(code_page, &settled);
  if (settled) slot = Known{generation, number};
  return number;
}

// The table of a selected single-byte code page; a table that was never built
// (the selection raced a failed load) gives the default's.
const SingleByteTable& SelectedTable(int number, CodePage code_page) {
  if (const SingleByteTable* table = TableFor(number)) return *table;
  return code_page == CodePage::kAnsi ? Table1252() : Table437();
}

}  // namespace

std::uint32_t CodePageNumber(CodePage code_page) {
  return static_cast<std::uint32_t>(SelectedCodePage(code_page));
}

// An override is taken exactly when the code page in use is the one it names.
CodePageOrigin DescribeCodePageOrigin(CodePage code_page) {
  CodePageOrigin origin;
  const char* name = code_page == CodePage::kAnsi ? "ZELTAR_ANSI_CP" : "ZELTAR_OEM_CP";
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return origin;
  origin.variable = name;
  origin.value = value;
  char* end = nullptr;
  const long number = std::strtol(value, &end, 10);
  origin.refused = *end != '\0' || number != SelectedCodePage(code_page);
  return origin;
}

bool IsLeadByte(char byte, CodePage code_page) {
  return IsLeadByteOf(SelectedCodePage(code_page), static_cast<unsigned char>(byte));
}

// Code page 65001 uses the system-text rule, so that any byte survives the round trip.
std::u16string BytesToWide(std::string_view bytes, CodePage code_page) {
  const int number = SelectedCodePage(code_page);
  if (number == kUtf8CodePage) return posix::DecodeSystemText(bytes);
  if (IsDoubleByte(number)) {
    if (const DoubleByteConverter* converter = DoubleByteFor(number)) {
      return DecodeDoubleByte(*converter, number, bytes);
    }
  }
  const SingleByteTable& table = SelectedTable(number, code_page);
  std::u16string wide(bytes.size(), u'\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    wide[i] = table.to_wide[static_cast<unsigned char>(bytes[i])];
  }
  return wide;
}

// Every character the code page lacks becomes one "?" (in a single-byte code
// page, every such UTF-16 code unit).
std::string WideToBytes(std::u16string_view wide, CodePage code_page) {
  const int number = SelectedCodePage(code_page);
  if (number == kUtf8CodePage) return posix::EncodeSystemText(wide);
  if (IsDoubleByte(number)) {
    if (const DoubleByteConverter* converter = DoubleByteFor(number)) {
      return EncodeDoubleByte(*converter, wide);
    }
  }
  const SingleByteTable& table = SelectedTable(number, code_page);
  std::string bytes(wide.size(), '?');
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const auto found = table.to_byte.find(wide[i]);
    if (found != table.to_byte.end()) bytes[i] = found->second;
  }
  return bytes;
}

}  // namespace zeltar::platform

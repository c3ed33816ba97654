// POSIX backend: the ANSI and OEM code pages, chosen by the locale, and their conversions.
//
// A UTF-8 locale, or the C/POSIX locale (where Linux names are UTF-8 all the
// same), makes both code pages 65001; any other gives 1252 and 437, as on a
// US-English Windows. ZELTAR_ANSI_CP and ZELTAR_OEM_CP choose others, as long
// as they keep ASCII as it is: "/I", ";" and the INI syntax must still read.
// 65001, 1252 and 437 are converted here, so that the defaults need no iconv
// modules (a minimal container may have none); every other single-byte code
// page goes through iconv, and one that cannot be loaded, for whatever reason
// (no modules, no free descriptor, no memory), gives way to the default.
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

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

// The codeset part of a locale name ("en_US.UTF-8@euro" gives "UTF-8").
std::string CodesetOfName(const std::string& name) {
  const std::size_t dot = name.find('.');
  if (dot == std::string::npos) return {};
  return name.substr(dot + 1, name.find('@', dot) - dot - 1);
}

// "UTF-8", "utf8", "Utf_8" alike.
bool IsUtf8Codeset(const std::string& codeset) {
  std::string folded;
  for (char c : codeset) {
    if (c == '-' || c == '_') continue;
    folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return folded == "utf8";
}

// The C/POSIX locale's character set as the C library names it.
bool IsCLocaleCodeset(const std::string& codeset) {
  return codeset == "ANSI_X3.4-1968" || codeset == "ASCII" || codeset == "US-ASCII";
}

// "C", "POSIX", or nothing at all: the locale every process starts in.
bool IsCLocaleName(const std::string& name) {
  return name.empty() || name == "C" || name == "POSIX";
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

// Whether the locale's character set is UTF-8, or the C/POSIX locale's ASCII,
// as setlocale(LC_CTYPE, "") and nl_langinfo(CODESET) report it, without
// changing the process's locale. A locale that is named but not installed is
// judged by the codeset in its name, as the user who set it meant it. The answer is kept while LC_ALL,
// LC_CTYPE and LANG stay as they were.
bool Utf8Locale() {
  static std::string known_key;
  static bool known = false, utf8 = false;
  const std::string all = EnvironmentText("LC_ALL");
  const std::string ctype = EnvironmentText("LC_CTYPE");
  const std::string lang = EnvironmentText("LANG");
  std::string key = all + '\0' + ctype + '\0' + lang;
  if (known && key == known_key) return utf8;
  const locale_t locale = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (locale != static_cast<locale_t>(0)) {
    const char* codeset = ::nl_langinfo_l(CODESET, locale);
    utf8 = codeset != nullptr && (IsUtf8Codeset(codeset) || IsCLocaleCodeset(codeset));
    ::freelocale(locale);
  } else {
    const std::string& name = !all.empty() ? all : !ctype.empty() ? ctype : lang;
    utf8 = IsUtf8Codeset(CodesetOfName(name)) || IsCLocaleName(name);
  }
  known_key = std::move(key);
  known = true;
  return utf8;
}

// The code page number in use for `code_page`: the environment's choice when
// it names an available code page, else the locale's default. `*settled` is
// false when the choice fell back only because its table could not be had.
int WorkOutCodePage(CodePage code_page, bool* settled) {
  const bool ansi = code_page == CodePage::kAnsi;
  const int fallback = Utf8Locale() ? kUtf8CodePage : ansi ? 1252 : 437;
  const char* value = std::getenv(ansi ? "ZELTAR_ANSI_CP" : "ZELTAR_OEM_CP");
  if (value == nullptr || *value == '\0') return fallback;
  char* end = nullptr;
  const long number = std::strtol(value, &end, 10);
  if (*end != '\0' || number <= 0 || number > 65535) return fallback;
  if (IsBuiltIn(static_cast<int>(number))) return static_cast<int>(number);
  const SingleByteTable* table = TableFor(static_cast<int>(number));
  // A code page that changes ASCII (EBCDIC) is refused like one that cannot be
  // loaded; multi-byte sets (UTF-16 among them) never give a table.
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

// Code page 65001 uses the system-text rule, so that any byte survives the round trip.
std::u16string BytesToWide(std::string_view bytes, CodePage code_page) {
  const int number = SelectedCodePage(code_page);
  if (number == kUtf8CodePage) return posix::DecodeSystemText(bytes);
  const SingleByteTable& table = SelectedTable(number, code_page);
  std::u16string wide(bytes.size(), u'\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    wide[i] = table.to_wide[static_cast<unsigned char>(bytes[i])];
  }
  return wide;
}

// Every UTF-16 code unit the code page lacks becomes one "?".
std::string WideToBytes(std::u16string_view wide, CodePage code_page) {
  const int number = SelectedCodePage(code_page);
  if (number == kUtf8CodePage) return posix::EncodeSystemText(wide);
  const SingleByteTable& table = SelectedTable(number, code_page);
  std::string bytes(wide.size(), '?');
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const auto found = table.to_byte.find(wide[i]);
    if (found != table.to_byte.end()) bytes[i] = found->second;
  }
  return bytes;
}

}  // namespace zeltar::platform

// Fuzz target bodies over the command-line split, the INI lookup, the
// text-line reader and the number parse.
#include "fuzz_targets.h"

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
#include "platform/platform.h"
#include "tar/append.h"
#include "tar/archive_end.h"
#include "tar/block_sizes.h"
#include "tar/header.h"
#include "tar/header_fields.h"
#include "tar/list_line.h"
#include "text/characters.h"
#include "text/conversion.h"
#include "text/number.h"
#include "text/text_file.h"

namespace zeltar::fuzz {
namespace {

// Whether the reader converts a line of a file without a mark: valid UTF-8
// with a multi-byte sequence, under a single-byte code page.
bool ConvertedAsUtf8(const std::string& line) {
  const std::uint32_t code_page = platform::CodePageNumber(ConversionCodePage());
  if (code_page == 65001 || IsDoubleByteCodePage(code_page)) return false;
  const bool multi_byte = std::any_of(line.begin(), line.end(),
                                      [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  return multi_byte && IsValidUtf8(line);
}

// The line reader's rules, written out plainly. A lone LF ends a line where
// the platform says so; a line that is read as UTF-8 is converted, which the
// model leaves to the conversion tests (nullopt).
std::vector<std::optional<std::string>> ModelLines(std::string_view bytes) {
  const bool lf_ends = platform::LoneLineFeedEndsLine();
  const auto ends_line = [&](char c) { return c == '\r' || (lf_ends && c == '\n'); };
  std::vector<std::optional<std::string>> lines;
  std::size_t pos = 0;
  while (pos < bytes.size() && bytes[pos] != '\x1A') {
    std::string line;
    while (pos < bytes.size() && !ends_line(bytes[pos]) && bytes[pos] != '\x1A') {
      line += bytes[pos++];
    }
    if (pos < bytes.size() && bytes[pos] == '\r') {
      ++pos;
      if (pos < bytes.size() && bytes[pos] == '\n') ++pos;
    } else if (pos < bytes.size() && bytes[pos] == '\n') {
      ++pos;
    }
    if (ConvertedAsUtf8(line)) {
      lines.emplace_back();
    } else {
      lines.emplace_back(std::move(line));
    }
  }
  return lines;
}

}  // namespace

int FuzzCommandLine(const std::uint8_t* data, std::size_t size) {
  InitOnce();
  std::u16string tail;
  // Two bytes form one code unit, low byte first: 41 00 gives U+0041. An odd last byte is dropped.
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    tail += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  }
  const ArgumentSlots slots = ParseCommandLine(tail);
  if (!Check(slots.count >= 0 && slots.count <= 9, "argument count within 0..9")) return 0;
  std::size_t bytes = 0;
  for (int i = 0; i < 9; ++i) {
    bytes += slots.slot[i].size();
    if (i >= slots.count) Check(slots.slot[i].empty(), "slots past the count are empty");
  }
  // One code unit gives at most one byte of the single-byte code page.
  Check(bytes <= tail.size(), "the arguments are no longer than the command line");
  return 0;
}

// Whether the text begins with a byte-order mark: the reader then converts it.
bool HasMark(std::string_view bytes) {
  // The marks of UTF-8, UTF-16 little-endian and UTF-16 big-endian, in that order.
  return bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") ||
         bytes.starts_with("\xFE\xFF");
}

int FuzzIniValue(const std::uint8_t* data, std::size_t size) {
  InitOnce();
  if (size < 2) return 0;
  const std::size_t section_length = std::min<std::size_t>(data[0] % 12, size - 2);
  const std::size_t key_length = std::min<std::size_t>(data[1] % 12, size - 2 - section_length);
  const std::string_view rest = Text(data + 2, size - 2);
  const std::string_view section = rest.substr(0, section_length);
  const std::string_view key = rest.substr(section_length, key_length);
  const std::string_view content = rest.substr(section_length + key_length);
  const std::string file = ScratchFile("fuzz.ini");
  WriteFile(file, content);
  const std::string value = GetIniValue(file, section, key);
  if (HasMark(content)) {
    // Converted text: one character of the file gives at most one byte.
    Check(value.size() <= content.size(), "the value is no longer than the file");
    return 0;
  }
  Check(value.size() <= content.size(), "the value is no longer than the file");
  // A line that is valid UTF-8 beyond ASCII is converted to the code page.
  const bool beyond_ascii = std::any_of(content.begin(), content.end(),
                                        [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (!beyond_ascii) {
    Check(content.find(value) != std::string_view::npos, "the value is taken from the file");
  }
  Check(value.find('\r') == std::string::npos, "the value holds no line end");
  Check(value.find(';') == std::string::npos, "the value holds no comment");
  return 0;
}

int FuzzTextLines(const std::uint8_t* data, std::size_t size) {
  InitOnce();
  const std::string_view bytes = Text(data, size);
  const std::string file = ScratchFile("fuzz.txt");
  WriteFile(file, bytes);
  const bool marked = HasMark(bytes);
  const std::vector<std::optional<std::string>> expected = ModelLines(bytes);
  for (TextSharing sharing : {TextSharing::kShareNone, TextSharing::kShareReadWrite}) {
    TextFile text;
    if (!Check(OpenTextFile(file, sharing, &text), "an existing file opens")) return 0;
    std::vector<std::string> lines;
    while (!AtEndOfText(&text)) {
      if (!Check(lines.size() <= size, "every line consumes at least one byte")) break;
      lines.push_back(ReadTextLine(&text));
    }
    CloseFile(&text);
    if (marked) continue;  // converted lines: the model reads bytes only
    bool same = lines.size() == expected.size();
    for (std::size_t i = 0; same && i < lines.size(); ++i) {
      same = !expected[i] || lines[i] == *expected[i];
    }
    Check(same, sharing == TextSharing::kShareNone ? "lines as the rules give them (unshared)"
                                                   : "lines as the rules give them (shared)");
  }
  return 0;
}

int FuzzNumber(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = Text(data, size);
  const long double value = ParseNumber(text);
  if (!Check(!std::isnan(value), "a parse gives a number")) return 0;
  const std::int64_t rounded = RoundHalfEven(value);
  const std::string formatted = FormatNumber(rounded);
  // The length is tested first, so the sign is read only from a string that has one and at least
  // one digit position after it.
  if (!Check(formatted.size() >= 2 && (formatted[0] == ' ' || formatted[0] == '-'),
             "a formatted number starts with a blank or a minus sign")) {
    return 0;
  }
  Check(formatted.find_first_not_of("0123456789", 1) == std::string::npos,
        "a formatted number is digits after its sign");
  // The bound is 2^53, up to which a double holds every whole number exactly; larger values are
  // not compared. Converting before taking the absolute value avoids the overflow that negating
  // the smallest 64-bit integer would cause.
  if (std::fabs(static_cast<double>(rounded)) <= 9007199254740992.0) {
    Check(ParseNumber(formatted) == static_cast<long double>(rounded),
          "a formatted number parses back to itself");
  }
  return 0;
}

}  // namespace zeltar::fuzz

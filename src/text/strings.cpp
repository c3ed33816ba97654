// Trimming and upper-casing of byte text and UTF-16 text.
#include "text/strings.h"

#include "platform/platform.h"
#include "text/characters.h"

namespace zeltar {
namespace {

template <typename Char>
std::basic_string_view<Char> TrimLeftOf(std::basic_string_view<Char> text) {
  std::size_t first = 0;
  while (first < text.size() && text[first] == Char(0x20)) ++first;
  return text.substr(first);
}

template <typename Char>
std::basic_string_view<Char> TrimRightOf(std::basic_string_view<Char> text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == Char(0x20)) --end;
  return text.substr(0, end);
}

}  // namespace

std::string_view TrimLeftView(std::string_view text) { return TrimLeftOf(text); }
std::string_view TrimRightView(std::string_view text) { return TrimRightOf(text); }
std::string_view TrimView(std::string_view text) { return TrimLeftOf(TrimRightOf(text)); }

std::string TrimLeft(std::string_view text) { return std::string(TrimLeftOf(text)); }
std::string TrimRight(std::string_view text) { return std::string(TrimRightOf(text)); }
std::string Trim(std::string_view text) { return std::string(TrimLeftOf(TrimRightOf(text))); }

char UpperByte(char byte) {
  // Where char is signed, 0x84 would be negative and match no case below, hence the unsigned copy.
  const auto b = static_cast<unsigned char>(byte);
  if (b >= 0x61 && b <= 0x7A) return static_cast<char>(b - 0x20);
  switch (b) {
    case 0x84:
      return static_cast<char>(0x8E);  // a umlaut
    case 0x94:
      return static_cast<char>(0x99);  // o umlaut
    case 0x81:
      return static_cast<char>(0x9A);  // u umlaut
    case 0x82:
      return static_cast<char>(0x90);  // e acute
    case 0xA4:
      return static_cast<char>(0xA5);  // n tilde
    case 0x86:
      return static_cast<char>(0x8F);  // a ring
    case 0x87:
      return static_cast<char>(0x80);  // c cedilla
    // Bytes outside the table, capitals and digits among them, come back unchanged.
    default:
      return byte;
  }
}

// A double-byte character stays as it is: its bytes are no letters of the table.
std::string UpperText(std::string_view text) {
  std::string upper(text);
  if (IsAscii(text)) {  // no character to step over, only a to z to change
    for (char& byte : upper) {
      if (byte >= 'a' && byte <= 'z') byte = static_cast<char>(byte - 0x20);
    }
    return upper;
  }
  for (std::size_t pos = 0; pos < upper.size();) {
    const std::size_t length = CharacterLength(upper, pos);
    if (length == 1) upper[pos] = UpperByte(upper[pos]);
    pos += length;
  }
  return upper;
}

std::u16string UpperWide(std::u16string_view text) { return platform::UpperWide(text); }

}  // namespace zeltar

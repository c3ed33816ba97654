// String operations on byte text and UTF-16 text.
#include "text/strings.h"

#include "platform/platform.h"

namespace zeltar {
namespace {

template <typename Char>
std::basic_string_view<Char> TrimLeftView(std::basic_string_view<Char> text) {
  std::size_t first = 0;
  while (first < text.size() && text[first] == Char(0x20)) ++first;
  return text.substr(first);
}

template <typename Char>
std::basic_string_view<Char> TrimRightView(std::basic_string_view<Char> text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == Char(0x20)) --end;
  return text.substr(0, end);
}

template <typename Char>
std::int64_t Find(std::int64_t start, std::basic_string_view<Char> text,
                  std::basic_string_view<Char> pattern) {
  if (text.empty()) return 0;
  if (pattern.empty()) return start;
  if (start < 1) start = 1;
  if (start > static_cast<std::int64_t>(text.size())) return 0;
  const std::size_t found = text.find(pattern, static_cast<std::size_t>(start - 1));
  return found == std::basic_string_view<Char>::npos ? 0 : static_cast<std::int64_t>(found) + 1;
}

template <typename Char>
std::basic_string<Char> Mid(std::basic_string_view<Char> text, std::int64_t start,
                            std::int64_t count) {
  if (start < 1) start = 1;
  if (count <= 0 || start > static_cast<std::int64_t>(text.size())) return {};
  const auto offset = static_cast<std::size_t>(start - 1);
  const std::size_t available = text.size() - offset;
  const std::size_t take =
      static_cast<std::uint64_t>(count) < available ? static_cast<std::size_t>(count) : available;
  return std::basic_string<Char>(text.substr(offset, take));
}

}  // namespace

std::string TrimLeft(std::string_view text) { return std::string(TrimLeftView(text)); }
std::string TrimRight(std::string_view text) { return std::string(TrimRightView(text)); }
std::string Trim(std::string_view text) { return std::string(TrimLeftView(TrimRightView(text))); }

char UpperByte(char byte) {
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
    default:
      return byte;
  }
}

std::string UpperText(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = UpperByte(c);
  return upper;
}

std::int64_t FindText(std::int64_t start, std::string_view text, std::string_view pattern) {
  return Find(start, text, pattern);
}

std::string MidText(std::string_view text, std::int64_t start, std::int64_t count) {
  return Mid(text, start, count);
}

std::u16string UpperWide(std::u16string_view text) { return platform::UpperWide(text); }

}  // namespace zeltar

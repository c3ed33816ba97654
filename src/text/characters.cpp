// Stepping over the characters of byte text in the conversion code page.
#include "text/characters.h"

#include <cstring>

#include "platform/platform.h"
#include "text/conversion.h"

namespace zeltar {

// Eight bytes at a time: most names and lines are ASCII throughout.
bool IsAscii(std::string_view text) {
  std::uint64_t any = 0;
  std::size_t pos = 0;
  for (; pos + 8 <= text.size(); pos += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, sizeof word);
    any |= word;
  }
  for (; pos < text.size(); ++pos) any |= static_cast<unsigned char>(text[pos]);
  return (any & 0x8080808080808080u) == 0;
}

bool IsDoubleByteCodePage(std::uint32_t code_page) {
  return code_page == 932 || code_page == 936 || code_page == 949 || code_page == 950;
}

// An ASCII byte is never a lead byte: only bytes from 0x80 on are asked about.
std::size_t CharacterLength(std::string_view text, std::size_t pos) {
  const char byte = text[pos];
  if (static_cast<unsigned char>(byte) < 0x80 || pos + 1 >= text.size()) return 1;
  return platform::IsLeadByte(byte, ConversionCodePage()) ? 2 : 1;
}

namespace {

// The step from `pos` to the next character, with ASCII (most text) taken
// here without asking the code page.
std::size_t Step(std::string_view text, std::size_t pos) {
  return static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : CharacterLength(text, pos);
}

}  // namespace

std::size_t FindCharacter(std::string_view text, char c, std::size_t from) {
  for (std::size_t pos = from; pos < text.size(); pos += Step(text, pos)) {
    if (text[pos] == c) return pos;
  }
  return std::string_view::npos;
}

// The last byte is the character `c` unless it is the second byte of a pair,
// which only a walk from the start can tell.
bool EndsWithCharacter(std::string_view text, char c) {
  if (text.empty() || text.back() != c) return false;
  std::size_t pos = 0;
  while (pos + 1 < text.size()) pos += Step(text, pos);
  return pos == text.size() - 1;
}

// Text without the byte at all (most names) needs no walk over its characters.
void ReplaceCharacter(char* text, std::size_t size, char from, char to) {
  if (std::memchr(text, static_cast<unsigned char>(from), size) == nullptr) return;
  const std::string_view view(text, size);
  for (std::size_t pos = 0; pos < size; pos += Step(view, pos)) {
    if (text[pos] == from) text[pos] = to;
  }
}

void ReplaceCharacter(std::string* text, char from, char to) {
  ReplaceCharacter(text->data(), text->size(), from, to);
}

}  // namespace zeltar

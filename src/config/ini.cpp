// Single-value lookup in an INI file. Every call opens the file; while the
// file's stamp shows it unchanged since it was last read whole, the answer
// comes from what that read kept, otherwise from a new read.
#include "config/ini.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <new>
#include <utility>
#include <vector>

#include "config/ini_line.h"
#include "platform/platform.h"
#include "text/conversion.h"
#include "text/strings.h"
#include "text/text_file.h"

namespace zeltar {
namespace {

// Whether a character that the code page cannot hold stands in the value of
// key line `line`: after its first "=" and before its first ";". Such a
// value reads as empty.
bool ValueUnheld(std::string_view line, const std::vector<std::size_t>& unheld) {
  const std::size_t equals = line.find('=');
  const std::size_t comment = line.find(';');
  for (std::size_t at : unheld) {
    if (at > equals && at < comment) return true;
  }
  return false;
}

// A file read whole: the first section of every name with its keys, each
// section's keys sorted by name and, among equal names, kept in file order.
// Names are kept upper-cased; names and values live in one text.
struct IniIndex {
  struct Piece {
    std::uint32_t at = 0;
    std::uint32_t size = 0;
  };
  struct Section {
    Piece name;
    std::uint32_t first_key = 0;
    std::uint32_t key_count = 0;
  };
  // Twelve bytes a key: its value's bytes follow its name's in `text`.
  struct Key {
    Piece name;
    std::uint32_t value_size : 31 = 0;
    std::uint32_t unheld : 1 = 0;  // the value held a character the code page cannot hold
    Piece Value() const { return Piece{name.at + name.size, value_size}; }
  };
  std::string text;
  std::vector<Section> sections;
  // In blocks that stay where they are as it grows: no copy of all the keys
  // is held beside the old one.
  std::deque<Key> keys;

  std::string_view View(Piece piece) const {
    return std::string_view(text).substr(piece.at, piece.size);
  }
};

static_assert(sizeof(IniIndex::Key) == 12, "a key of the index is twelve bytes");

// What the last read kept, with the stamp taken before it (one that proves
// changes) and the code page its text was read under.
struct KeptIni {
  bool valid = false;
  platform::FileStamp stamp;
  std::uint32_t code_page = 0;
  IniIndex index;
};
KeptIni g_kept;

// Files larger than this are scanned for each lookup, as small ones would be
// without the index, so that the index never holds more than this much text.
constexpr std::int64_t kLargestKeptFile = 4 << 20;

IniIndex::Piece Append(std::string_view bytes, IniIndex* index) {
  IniIndex::Piece piece{static_cast<std::uint32_t>(index->text.size()),
                        static_cast<std::uint32_t>(bytes.size())};
  index->text += bytes;
  return piece;
}

// Reads the rest of the file into `index`. False when a read was refused or
// a line could not get its memory: the index then holds what a scan that met
// the same refusal saw, and must not be kept.
bool ReadIndex(TextFile* file, IniIndex* index) {
  ReadInOnePass(file);
  bool skipping = true;  // before the first header, or in a repeated section
  bool whole = true;
  std::string raw;  // one line's memory serves the next
  while (!AtEndOfText(file)) {
    ReadTextLine(file, &raw);
    const IniLine line = ClassifyIniLine(raw);
    if (file->failed || file->line_given_up) whole = false;
    if (file->position > 2 * kLargestKeptFile) return false;
    if (line.kind == IniLineKind::kSection) {
      const std::string name = UpperText(line.name);
      skipping = std::any_of(index->sections.begin(), index->sections.end(),
                             [&](const IniIndex::Section& s) { return index->View(s.name) == name; });
      if (skipping) continue;
      IniIndex::Section section;
      section.name = Append(name, index);
      section.first_key = static_cast<std::uint32_t>(index->keys.size());
      index->sections.push_back(section);
    } else if (line.kind == IniLineKind::kKey && !skipping) {
      IniIndex::Key key;
      key.name = Append(UpperText(line.name), index);
      key.unheld = ValueUnheld(raw, file->unheld);
      key.value_size = Append(key.unheld ? std::string_view() : line.value, index).size;
      index->keys.push_back(key);
      ++index->sections.back().key_count;
    }
  }
  // Equal names keep their file order, as their places in the text do; a
  // sort in place needs no buffer of its own.
  for (IniIndex::Section& section : index->sections) {
    auto first = index->keys.begin() + section.first_key;
    std::sort(first, first + section.key_count,
              [&](const IniIndex::Key& a, const IniIndex::Key& b) {
                const std::string_view left = index->View(a.name);
                const std::string_view right = index->View(b.name);
                return left != right ? left < right : a.name.at < b.name.at;
              });
  }
  return whole;
}

// The value with what it was: empty text is told apart by why it is empty.
IniValue Found(std::string value, bool unheld) {
  IniValue found;
  found.found = unheld ? IniFound::kNotInCodePage
                : value.empty() ? IniFound::kEmptyValue
                                : IniFound::kValue;
  found.value = std::move(value);
  return found;
}

IniValue Missing(IniFound why) {
  IniValue found;
  found.found = why;
  return found;
}

IniValue FindInIndex(const IniIndex& index, std::string_view section, std::string_view key) {
  const std::string wanted_section = UpperText(Trim(section));
  const std::string wanted_key = UpperText(Trim(key));
  for (const IniIndex::Section& s : index.sections) {
    if (index.View(s.name) != wanted_section) continue;
    auto first = index.keys.begin() + s.first_key;
    auto last = first + s.key_count;
    auto found = std::lower_bound(first, last, wanted_key,
                                  [&](const IniIndex::Key& k, const std::string& name) {
                                    return index.View(k.name) < name;
                                  });
    if (found == last || index.View(found->name) != wanted_key) return Missing(IniFound::kNoKey);
    return Found(RemoveEnclosingQuotes(index.View(found->Value())), found->unheld);
  }
  return Missing(IniFound::kNoSection);
}

// The lookup as one scan from the start that stops at the answer.
IniValue ScanForValue(TextFile* file, std::string_view section, std::string_view key) {
  const std::string wanted_section = UpperText(Trim(section));
  const std::string wanted_key = UpperText(Trim(key));
  std::string value;
  bool in_section = false;
  bool found_key = false;
  bool unheld = false;
  std::string raw;  // one line's memory serves the next
  while (!AtEndOfText(file)) {
    ReadTextLine(file, &raw);
    const IniLine line = ClassifyIniLine(raw);
    if (line.kind == IniLineKind::kEmpty) continue;
    if (!in_section) {
      // Only the first matching header opens the search; lines before it,
      // keys included, are never looked at.
      in_section = line.kind == IniLineKind::kSection && UpperText(line.name) == wanted_section;
      continue;
    }
    // Any header, the same section's included, ends the search.
    if (line.kind == IniLineKind::kSection) break;
    if (line.kind == IniLineKind::kKey && UpperText(line.name) == wanted_key) {
      found_key = true;
      unheld = ValueUnheld(raw, file->unheld);
      if (!unheld) value = line.value;
      break;
    }
  }
  if (!in_section) return Missing(IniFound::kNoSection);
  if (!found_key) return Missing(IniFound::kNoKey);
  return Found(RemoveEnclosingQuotes(value), unheld);
}

// The answer for an open file: from the kept index while the stamp is the
// one taken before that index was read, else from a new read.
IniValue LookUp(std::string_view name, TextFile* file, std::string_view section,
                std::string_view key) {
  platform::FileStamp stamp;
  if (!platform::QueryFileStamp(file->handle, &stamp).ok() || stamp.size > kLargestKeptFile) {
    g_kept.valid = false;
    return ScanForValue(file, section, key);
  }
  const std::uint32_t code_page = platform::CodePageNumber(ConversionCodePage());
  if (g_kept.valid && platform::UnchangedSince(g_kept.stamp, stamp) &&
      g_kept.code_page == code_page) {
    return FindInIndex(g_kept.index, section, key);
  }
  g_kept.valid = false;
  try {
    IniIndex index;
    // Names and values are bytes of the file: its length holds them all.
    index.text.reserve(static_cast<std::size_t>(stamp.size));
    if (!ReadIndex(file, &index)) {
      if (file->position <= 2 * kLargestKeptFile) return FindInIndex(index, section, key);
      // A file that grew past the limit while it was read: scanned anew.
      TextFile again;
      if (!OpenTextFile(name, TextSharing::kShareReadWrite, &again)) return {};
      IniValue value = ScanForValue(&again, section, key);
      CloseFile(&again);
      return value;
    }
    // Kept only where the stamp will show any change made after it.
    if (!stamp.proves_changes) return FindInIndex(index, section, key);
    g_kept.index = std::move(index);
    g_kept.stamp = stamp;
    g_kept.code_page = code_page;
    g_kept.valid = true;
    return FindInIndex(g_kept.index, section, key);
  } catch (const std::bad_alloc&) {
    // No memory for the index: the file as a plain scan.
    TextFile again;
    if (!OpenTextFile(name, TextSharing::kShareReadWrite, &again)) return {};
    IniValue value = ScanForValue(&again, section, key);
    CloseFile(&again);
    return value;
  }
}

}  // namespace

IniValue LookUpIniValue(std::string_view file, std::string_view section, std::string_view key) {
  TextFile text;
  IniValue value;
  if (!OpenTextFile(file, TextSharing::kShareReadWrite, &text, &value.status)) return value;
  value = LookUp(file, &text, section, key);
  CloseFile(&text);
  return value;
}

std::string GetIniValue(std::string_view file, std::string_view section, std::string_view key,
                        platform::Status* why) {
  IniValue value = LookUpIniValue(file, section, key);
  if (why != nullptr) *why = value.status;
  return std::move(value.value);
}

}  // namespace zeltar

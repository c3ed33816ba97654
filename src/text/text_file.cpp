// Line-by-line reading of byte text files through a read-ahead buffer.
#include "text/text_file.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "text/characters.h"
#include "text/conversion.h"

namespace zeltar {
namespace {

constexpr char16_t kCarriageReturn = 0x0D;
constexpr char16_t kLineFeed = 0x0A;
constexpr char16_t kEndOfText = 0x1A;

enum class Fill { kData, kEnd, kRefused };

bool IsUtf16(const TextFile* file) {
  return file->encoding == TextEncoding::kUtf16Le || file->encoding == TextEncoding::kUtf16Be;
}

// Bytes per code unit: two in a UTF-16 file, one elsewhere.
std::size_t UnitSize(const TextFile* file) { return IsUtf16(file) ? 2 : 1; }

// Makes one whole unread code unit available in the read-ahead, reading on
// from behind its unread bytes when fewer remain. A UTF-16 file that ends in
// half a unit ends there.
Fill FillUnit(TextFile* file) {
  const std::size_t need = UnitSize(file);
  std::size_t have = file->ahead_end - file->ahead_start;
  if (have >= need) return Fill::kData;
  char* bytes = file->read_ahead.bytes;
  if (have > 0) std::memmove(bytes, bytes + file->ahead_start, have);
  file->ahead_start = 0;
  file->ahead_end = have;
  const std::size_t want = std::min(file->next_read, sizeof file->read_ahead.bytes - have);
  std::size_t transferred = 0;
  if (!platform::ReadFileAt(file->handle, file->position + static_cast<std::int64_t>(have),
                            file->read_ahead.bytes + have, want, &transferred)
           .ok()) {
    file->failed = true;
    return Fill::kRefused;
  }
  file->ahead_end += transferred;
  // The reads of an unshared file grow, so that a long list costs few calls
  // and a short one little memory.
  if (transferred > 0 && (file->sharing == TextSharing::kShareNone || file->one_pass)) {
    file->next_read = std::min(file->next_read * 2, sizeof file->read_ahead.bytes);
  }
  return have + transferred >= need ? Fill::kData : Fill::kEnd;
}

// The next code unit: a byte, or two in the order the mark gave.
char16_t PeekUnit(const TextFile* file) {
  const auto byte = [file](std::size_t i) {
    return static_cast<unsigned char>(file->read_ahead.bytes[file->ahead_start + i]);
  };
  switch (file->encoding) {
    case TextEncoding::kUtf16Le:
      return static_cast<char16_t>(byte(0) | (byte(1) << 8));
    case TextEncoding::kUtf16Be:
      return static_cast<char16_t>((byte(0) << 8) | byte(1));
    case TextEncoding::kBytes:
    case TextEncoding::kUtf8:
      break;
  }
  return byte(0);
}

void ConsumeUnit(TextFile* file) {
  file->ahead_start += UnitSize(file);
  file->position += static_cast<std::int64_t>(UnitSize(file));
}

// A shared file is read afresh at every call, so that bytes that others wrote
// meanwhile are seen; an unshared one keeps its read-ahead.
void BeginCall(TextFile* file) {
  if (file->sharing == TextSharing::kShareReadWrite && !file->one_pass) {
    file->ahead_start = file->ahead_end = 0;
  }
}

bool IsOpen(const TextFile* file) { return file->handle.valid() && !file->failed; }

// The encoding that the bytes at the start of the file name, and the mark's
// length (0 without a mark).
TextEncoding MarkAtStart(const unsigned char* bytes, std::size_t count, std::size_t* length) {
  *length = 0;
  if (count >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    *length = 3;
    return TextEncoding::kUtf8;
  }
  if (count >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    *length = 2;
    return TextEncoding::kUtf16Le;
  }
  if (count >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    *length = 2;
    return TextEncoding::kUtf16Be;
  }
  return TextEncoding::kBytes;
}

// FillUnit; the first fill of the file also looks for a byte-order mark in
// what it read (no read of its own) and moves past it.
Fill EnsureUnit(TextFile* file) {
  const Fill fill = FillUnit(file);
  if (file->mark_checked || fill == Fill::kRefused) return fill;
  file->mark_checked = true;
  std::size_t length = 0;
  file->encoding =
      MarkAtStart(reinterpret_cast<const unsigned char*>(file->read_ahead.bytes + file->ahead_start),
                  file->ahead_end - file->ahead_start, &length);
  if (length == 0) return fill;
  file->ahead_start += length;
  file->position += static_cast<std::int64_t>(length);
  return FillUnit(file);
}

// A byte line this long is measured to its end before it grows further, so
// that it takes exactly its length instead of up to three times it while it
// doubles.
constexpr std::size_t kLongLine = 65536;

// The first byte `c` in [begin, end), else `end`.
const char* FindByte(const char* begin, const char* end, char16_t c) {
  const void* found = std::memchr(begin, static_cast<int>(c), static_cast<std::size_t>(end - begin));
  return found == nullptr ? end : static_cast<const char*>(found);
}

// The first byte in [begin, end) that ends a line or the text, else `end`:
// each stop byte is looked for by memchr, the later ones only before the
// first one found. Where a lone LF ends a line it is looked for first: a file
// of LF lines holds no CR, whose search would run to the end of the read-ahead
// for every line.
const char* FindLineStop(const char* begin, const char* end, bool lf_ends) {
  // A line's end found by the last search stands right at `begin`: no search.
  if (begin != end && (*begin == static_cast<char>(kCarriageReturn) ||
                       *begin == static_cast<char>(kEndOfText) ||
                       (lf_ends && *begin == static_cast<char>(kLineFeed)))) {
    return begin;
  }
  const char* stop = lf_ends ? FindByte(begin, end, kLineFeed) : end;
  stop = FindByte(begin, stop, kCarriageReturn);
  return FindByte(begin, stop, kEndOfText);
}

// How many bytes from `offset` on come before the next byte that ends a line
// or the text, or the end of the file; read without consuming them.
std::size_t BytesBeforeLineEnd(const TextFile* file, std::int64_t offset) {
  char block[65536];
  std::size_t count = 0;
  for (;;) {
    std::size_t transferred = 0;
    if (!platform::ReadFileAt(file->handle, offset, block, sizeof block, &transferred).ok() ||
        transferred == 0) {
      return count;
    }
    const char* stop = FindLineStop(block, block + transferred, file->lone_lf_ends_line);
    count += static_cast<std::size_t>(stop - block);
    if (stop != block + transferred) return count;
    offset += static_cast<std::int64_t>(transferred);
  }
}

// Appends one code unit to the line being read: bytes as they are, UTF-16
// units two bytes each in the machine's order, taken apart at the line's end.
void AddUnit(std::string* line, char16_t unit, bool utf16) {
  if (!utf16) {
    line->push_back(static_cast<char>(unit));
    return;
  }
  char pair[2];
  std::memcpy(pair, &unit, sizeof pair);
  line->append(pair, sizeof pair);
}

// Whether a line of a file without a mark may be read as UTF-8: under a
// single-byte code page only. Under 65001 it is UTF-8 already; under a
// double-byte one a single character often forms valid UTF-8 (936's D2 BB).
bool ReadsUnmarkedUtf8(std::uint32_t code_page) {
  return code_page != 65001 && !IsDoubleByteCodePage(code_page);
}

// A line of a file without a mark that is valid UTF-8 with at least one
// multi-byte sequence: byte text of 437, 850 or 1252 practically never looks
// so (437 would have to write "é" as "├⌐").
bool IsUnmarkedUtf8Line(const std::string& line) {
  return !IsAscii(line) && ReadsUnmarkedUtf8(platform::CodePageNumber(ConversionCodePage())) &&
         IsValidUtf8(line);
}

// A line read in `encoding`, as byte text of the conversion code page.
std::string ConvertLine(TextFile* file, TextEncoding encoding, const std::string& raw) {
  std::u16string wide;
  if (encoding == TextEncoding::kUtf8) {
    wide = Utf8ToWide(raw);
  } else {
    wide.resize(raw.size() / 2);
    if (!wide.empty()) std::memcpy(wide.data(), raw.data(), wide.size() * 2);
  }
  return WideToBytesExactly(wide, &file->unheld);
}

std::vector<platform::FileStamp> g_opened;

// Keeps the identity of a text file just opened.
void NoteOpened(platform::FileHandle handle) {
  platform::FileStamp identity;
  if (!platform::QueryFileIdentity(handle, &identity).ok()) return;
  if (std::find(g_opened.begin(), g_opened.end(), identity) != g_opened.end()) return;
  try {
    g_opened.push_back(identity);
  } catch (const std::bad_alloc&) {  // only the trace's check loses this file
  }
}

}  // namespace

const std::vector<platform::FileStamp>& TextFilesOpened() { return g_opened; }

std::string_view TextEncodingName(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::kUtf8:
      return "UTF-8";
    case TextEncoding::kUtf16Le:
      return "UTF-16 LE";
    case TextEncoding::kUtf16Be:
      return "UTF-16 BE";
    case TextEncoding::kBytes:
      break;
  }
  return "bytes";
}

bool OpenTextFile(std::string_view name, TextSharing sharing, TextFile* file,
                  platform::Status* why) {
  platform::Status ignored;
  platform::Status& status = why != nullptr ? *why : ignored;
  status = {};
  CloseFile(file);
  file->sharing = sharing;
  // The memory of the converted name serves one open after another (an INI
  // lookup opens its file each time); that of a long name is given back.
  thread_local std::u16string wide;
  struct GiveBackLong {
    std::u16string* name;
    ~GiveBackLong() {
      if (name->capacity() > 4096) std::u16string().swap(*name);
    }
  } give_back{&wide};
  BytesToWideInto(name, &wide);
  if (wide.empty() || wide.find_first_of(u"*?") != std::u16string::npos) {
    status = {platform::Error::kInvalidName, 0};
    return false;
  }
  const platform::Share share = sharing == TextSharing::kShareReadWrite
                                    ? platform::Share::kReadWrite
                                    : platform::Share::kNone;
  platform::FileHandle handle;
  // Only a disk file: a device such as /dev/zero or CON would be read forever.
  status = platform::OpenDiskFile(wide, platform::Access::kRead, share,
                                  platform::Disposition::kOpenExisting, &handle);
  if (!status.ok()) {
    if (handle.valid()) platform::CloseFile(handle);
    return false;
  }
  file->handle = handle;
  file->lone_lf_ends_line = platform::LoneLineFeedEndsLine();
  NoteOpened(handle);
  return true;
}

bool AtEndOfText(TextFile* file) {
  if (!IsOpen(file)) return true;
  BeginCall(file);
  if (EnsureUnit(file) != Fill::kData) return true;
  return PeekUnit(file) == kEndOfText;
}

void ReadTextLine(TextFile* file, std::string* out) {
  std::string& line = *out;
  line.clear();
  file->line_given_up = false;
  file->unheld.clear();
  file->line_encoding = file->encoding;
  if (!IsOpen(file)) return;
  BeginCall(file);
  const bool utf16 = IsUtf16(file);
  bool measured = false;  // a long line's length is known and reserved
  for (;;) {
    const Fill fill = EnsureUnit(file);
    if (fill == Fill::kRefused) {
      line.clear();
      return;
    }
    if (fill == Fill::kEnd) break;
    if (!utf16) {
      // The bytes up to the next one that ends a line or the text, at once.
      const char* begin = file->read_ahead.bytes + file->ahead_start;
      const char* end = file->read_ahead.bytes + file->ahead_end;
      const char* stop = FindLineStop(begin, end, file->lone_lf_ends_line);
      if (stop != begin) {
        const auto count = static_cast<std::size_t>(stop - begin);
        if (!file->line_given_up) {
          try {
            if (!measured && stop == end && file->encoding == TextEncoding::kBytes &&
                line.size() + count >= kLongLine) {
              measured = true;
              line.reserve(line.size() + count +
                           BytesBeforeLineEnd(
                               file, file->position + static_cast<std::int64_t>(count)));
            }
            line.append(begin, count);
          } catch (const std::bad_alloc&) {
            std::string().swap(line);  // its memory back for the lines that follow
            file->line_given_up = true;
          }
        }
        file->ahead_start += count;
        file->position += static_cast<std::int64_t>(count);
        continue;
      }
    }
    const char16_t unit = PeekUnit(file);
    if (unit == kEndOfText) break;
    ConsumeUnit(file);
    if (unit == kCarriageReturn) {
      const Fill next = EnsureUnit(file);
      if (next == Fill::kRefused) {
        line.clear();
        return;
      }
      if (next == Fill::kData && PeekUnit(file) == kLineFeed) ConsumeUnit(file);
      break;
    }
    if (unit == kLineFeed && file->lone_lf_ends_line) break;
    if (file->line_given_up) continue;  // the rest of a line given up is skipped
    try {
      AddUnit(&line, unit, utf16);
    } catch (const std::bad_alloc&) {
      std::string().swap(line);  // its memory back for the lines that follow
      file->line_given_up = true;
    }
  }
  if (file->line_given_up) return;
  try {
    if (file->encoding != TextEncoding::kBytes) {
      line = ConvertLine(file, file->line_encoding, line);
      return;
    }
    if (!IsUnmarkedUtf8Line(line)) return;
    // Read as UTF-8 only where the code page holds every character of that
    // reading: Cyrillic text of 866 often forms valid UTF-8 too (`тип` reads
    // as U+2A2F), and taken so its line would name no file at all.
    std::string converted = ConvertLine(file, TextEncoding::kUtf8, line);
    if (!file->unheld.empty()) {
      file->unheld.clear();
      return;
    }
    file->line_encoding = TextEncoding::kUtf8;
    line = std::move(converted);
  } catch (const std::bad_alloc&) {
    file->unheld.clear();
    file->line_given_up = true;
    std::string().swap(line);
  }
}

std::string ReadTextLine(TextFile* file) {
  std::string line;
  ReadTextLine(file, &line);
  return line;
}

void ReadInOnePass(TextFile* file) { file->one_pass = true; }

void CloseFile(TextFile* file) {
  if (file->handle.valid()) platform::CloseFile(file->handle);
  *file = TextFile{};
}

}  // namespace zeltar

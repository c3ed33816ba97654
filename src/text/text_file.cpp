// Line-by-line reading of byte text files through a read-ahead buffer.
#include "text/text_file.h"

#include <algorithm>
#include <new>

#include "text/conversion.h"

namespace zeltar {
namespace {

constexpr char kCarriageReturn = 0x0D;
constexpr char kLineFeed = 0x0A;
constexpr char kEndOfText = 0x1A;

enum class Fill { kData, kEnd, kRefused };

// Makes at least one unread byte available in the read-ahead, reading from the
// read position when it is exhausted.
Fill EnsureByte(TextFile* file) {
  if (file->ahead_start < file->ahead_end) return Fill::kData;
  file->ahead_start = file->ahead_end = 0;
  std::size_t transferred = 0;
  if (!platform::ReadFileAt(file->handle, file->position, file->read_ahead, file->next_read,
                            &transferred)
           .ok()) {
    file->failed = true;
    return Fill::kRefused;
  }
  if (transferred == 0) return Fill::kEnd;
  file->ahead_end = transferred;
  // The reads of an unshared file grow, so that a long list costs few calls
  // and a short one little memory.
  if (file->sharing == TextSharing::kShareNone || file->one_pass) {
    file->next_read = std::min(file->next_read * 2, sizeof file->read_ahead);
  }
  return Fill::kData;
}

char PeekByte(const TextFile* file) { return file->read_ahead[file->ahead_start]; }

void ConsumeByte(TextFile* file) {
  ++file->ahead_start;
  ++file->position;
}

// A shared file is read afresh at every call, so that bytes that others wrote
// meanwhile are seen; an unshared one keeps its read-ahead.
void BeginCall(TextFile* file) {
  if (file->sharing == TextSharing::kShareReadWrite && !file->one_pass) file->ahead_start = file->ahead_end = 0;
}

bool IsOpen(const TextFile* file) { return file->handle.valid() && !file->failed; }

}  // namespace

bool OpenTextFile(std::string_view name, TextSharing sharing, TextFile* file,
                  platform::Status* why) {
  platform::Status ignored;
  platform::Status& status = why != nullptr ? *why : ignored;
  status = {};
  CloseFile(file);
  file->sharing = sharing;
  const std::u16string wide = BytesToWide(name);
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
  return true;
}

bool AtEndOfText(TextFile* file) {
  if (!IsOpen(file)) return true;
  BeginCall(file);
  if (EnsureByte(file) != Fill::kData) return true;
  return PeekByte(file) == kEndOfText;
}

std::string ReadTextLine(TextFile* file) {
  file->line_given_up = false;
  if (!IsOpen(file)) return {};
  BeginCall(file);
  std::string line;
  for (;;) {
    const Fill fill = EnsureByte(file);
    if (fill == Fill::kRefused) return {};
    if (fill == Fill::kEnd) return line;
    const char byte = PeekByte(file);
    if (byte == kEndOfText) return line;
    ConsumeByte(file);
    if (byte == kCarriageReturn) {
      const Fill next = EnsureByte(file);
      if (next == Fill::kRefused) return {};
      if (next == Fill::kData && PeekByte(file) == kLineFeed) ConsumeByte(file);
      return line;
    }
    if (byte == kLineFeed && file->lone_lf_ends_line) return line;
    if (file->line_given_up) continue;  // the rest of a line given up is skipped
    try {
      line.push_back(byte);
    } catch (const std::bad_alloc&) {
      std::string().swap(line);  // its memory back for the lines that follow
      file->line_given_up = true;
    }
  }
}

void ReadInOnePass(TextFile* file) { file->one_pass = true; }

void CloseFile(TextFile* file) {
  if (file->handle.valid()) platform::CloseFile(file->handle);
  *file = TextFile{};
}

}  // namespace zeltar

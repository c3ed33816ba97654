// Reading a text file line by line as byte text.
//
// A CR, with an optional LF after it, ends a line; a LF alone is an ordinary
// byte; a 0x1A byte ends the text. A file that cannot be opened or read further
// counts as ended. Calling order: OpenTextFile, then ReadTextLine while
// !AtEndOfText, then CloseFile.
#ifndef ZELTAR_TEXT_TEXT_FILE_H_
#define ZELTAR_TEXT_TEXT_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace zeltar {

enum class TextSharing { kShareReadWrite, kShareNone };

struct TextFile {
  platform::FileHandle handle;
  TextSharing sharing = TextSharing::kShareNone;
  std::int64_t position = 0;       // offset of the next unread byte
  char read_ahead[128] = {};
  std::size_t ahead_start = 0;     // read-ahead bytes not yet consumed: [start, end)
  std::size_t ahead_end = 0;
  bool failed = false;             // a refused read: the text counts as ended
};

// Opens an existing file for reading. Fails (returns false, nothing open) for
// an empty name, one with "*" or "?", a missing file, a directory, a refusal.
bool OpenTextFile(std::string_view name, TextSharing sharing, TextFile* file);
bool AtEndOfText(TextFile* file);
std::string ReadTextLine(TextFile* file);
void CloseFile(TextFile* file);

}  // namespace zeltar

#endif  // ZELTAR_TEXT_TEXT_FILE_H_

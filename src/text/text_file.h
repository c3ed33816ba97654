// Reading a text file line by line as byte text.
//
// A CR, with an optional LF after it, ends a line; a LF alone ends a line too
// where the platform says so (POSIX, whose text files end their lines in LF:
// LF CR is then two line ends), and is an ordinary byte elsewhere (Windows); a
// 0x1A byte ends the text. A file that cannot be opened or read further
// counts as ended. Calling order: OpenTextFile, then ReadTextLine while
// !AtEndOfText, then CloseFile.
//
// A file that begins with a byte-order mark (EF BB BF, FF FE, FE FF, as
// Notepad and PowerShell write them) is read in the encoding it names and its
// lines come back as byte text of the conversion code page; the mark is no
// part of any line. The line-end rules above then hold for its characters.
// A file without a mark is byte text, never converted, with one exception
// under a single-byte conversion code page (not 65001, 932, 936, 949, 950):
// a line that is valid UTF-8 and holds a multi-byte sequence, as most editors
// now write without a mark, is read as UTF-8 and converted as a marked
// file's line is, where the code page holds every character of that reading;
// where it does not, the line is byte text as it stands (866's Cyrillic bytes
// often form valid UTF-8 of characters that 866 lacks).
#ifndef ZELTAR_TEXT_TEXT_FILE_H_
#define ZELTAR_TEXT_TEXT_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace zeltar {

enum class TextSharing { kShareReadWrite, kShareNone };

// What a file's byte-order mark says it holds; kBytes without a mark.
enum class TextEncoding { kBytes, kUtf8, kUtf16Le, kUtf16Be };

// "UTF-8", "UTF-16 LE", "UTF-16 BE"; "bytes" for kBytes.
std::string_view TextEncodingName(TextEncoding encoding);

// The read-ahead bytes of a TextFile: nothing reads them before a read has
// filled them, so a new TextFile leaves them as they are, and a copy or a
// reset of one copies none of them (16 KiB for every INI lookup otherwise).
struct ReadAheadBuffer {
  char bytes[16384];
  ReadAheadBuffer() {}  // NOLINT: left unfilled on purpose
  ReadAheadBuffer(const ReadAheadBuffer&) {}
  ReadAheadBuffer& operator=(const ReadAheadBuffer&) { return *this; }
};

struct TextFile {
  platform::FileHandle handle;
  TextSharing sharing = TextSharing::kShareNone;
  std::int64_t position = 0;  // offset of the next unread byte
  // A shared file reads 128 bytes at a time; an unshared one, which nobody can
  // change meanwhile, reads more each time it runs out, up to the whole buffer.
  ReadAheadBuffer read_ahead;
  std::size_t next_read = 128;  // bytes the next read asks for
  std::size_t ahead_start = 0;  // read-ahead bytes not yet consumed: [start, end)
  std::size_t ahead_end = 0;
  bool failed = false;             // a refused read: the text counts as ended
  bool lone_lf_ends_line = false;  // set at the open from the platform
  bool line_given_up = false;      // the last line could not get its memory
  bool one_pass = false;           // a shared file read as an unshared one (ReadInOnePass)
  // From the mark, found by the first AtEndOfText or ReadTextLine.
  TextEncoding encoding = TextEncoding::kBytes;
  bool mark_checked = false;
  // The encoding the last line was read in: the mark's, or kUtf8 for a line
  // of a file without a mark that the UTF-8 exception converted.
  TextEncoding line_encoding = TextEncoding::kBytes;
  // Where the last line has a "?" for a character that the conversion code
  // page cannot hold (converted lines only); empty when it has none.
  std::vector<std::size_t> unheld;
};

// Opens an existing file for reading. Fails (returns false, nothing open) for
// an empty name, one with "*" or "?", a missing file, a directory, anything
// else that is not a disk file (a device, FIFO or socket), a refusal; `why`
// (when given) then gets the failing open's status, and an ok one on success.
// The name is converted with the conversion code page. A file still open in
// `*file` is closed first. A missing file is never created.
bool OpenTextFile(std::string_view name, TextSharing sharing, TextFile* file,
                  platform::Status* why = nullptr);
// True at the end of the file, before a 0x1A byte, for a file that is not open
// and once a read has been refused. Consumes nothing.
bool AtEndOfText(TextFile* file);
// The bytes up to the next line end (a CR LF pair is one), the end of the
// file or a 0x1A byte; a refused read gives empty text and ends the text. A
// line that cannot get the memory it needs is read to its end and given up:
// empty text, with `line_given_up` set until the next call. Never throws.
std::string ReadTextLine(TextFile* file);
// The same into `*line`, whose memory serves one line after another.
void ReadTextLine(TextFile* file, std::string* line);
// From now on a shared file keeps its read-ahead between calls and reads more
// each time, as an unshared one does: for a caller that reads it once from
// here to its end and tells changes by the file's stamp itself.
void ReadInOnePass(TextFile* file);
// Releases the file; does nothing for a file that is not open.
void CloseFile(TextFile* file);

// The identity (volume and file number; the stamp's other fields 0) of every
// file OpenTextFile has opened in this process, each once: the run's text
// inputs, which the trace must never write to.
const std::vector<platform::FileStamp>& TextFilesOpened();

}  // namespace zeltar

#endif  // ZELTAR_TEXT_TEXT_FILE_H_

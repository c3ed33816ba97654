// What the text-file tests share: reading a file as every caller does, and
// the edges of the reader's read-ahead.
#ifndef ZELTAR_TESTS_TEXT_TEXT_FILE_READING_H_
#define ZELTAR_TESTS_TEXT_TEXT_FILE_READING_H_

#include <cstddef>
#include <string>
#include <vector>

#include "text/text_file.h"

namespace zeltar {

inline constexpr TextSharing kBothSharings[] = {TextSharing::kShareNone,
                                                TextSharing::kShareReadWrite};

// Reads as every caller does: AtEndOfText (asked twice: it consumes nothing)
// before each ReadTextLine.
inline std::vector<std::string> ReadAllLines(TextFile* file) {
  std::vector<std::string> lines;
  while (!AtEndOfText(file) && !AtEndOfText(file) && lines.size() < 1000) {
    lines.push_back(ReadTextLine(file));
  }
  return lines;
}

// Where a shared file's reads of 128 bytes and an unshared file's growing
// reads (128, 128 + 256, ... up to the whole buffer and one beyond) end.
inline constexpr std::size_t kReadAheadEdges[] = {128, 256, 384, 896, 1920, 8064, 16256, 32640};

}  // namespace zeltar

#endif  // ZELTAR_TESTS_TEXT_TEXT_FILE_READING_H_

// Appending one list line to a ustar archive on disk.
#ifndef ZELTAR_TAR_APPEND_H_
#define ZELTAR_TAR_APPEND_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace zeltar {

// One list line taken apart: "local path;entry name".
struct EntrySpec {
  std::string local_path;
  std::string entry_name;
  bool is_directory = false;
};

EntrySpec ParseEntrySpec(std::string_view line);

// Smallest multiple of 512 not below `count` (count >= 0).
std::int64_t RoundUpToBlock(std::int64_t count);

// Bytes per copy chunk for the given available memory: 32767, or half of it
// rounded half to even when that is smaller; never below 1.
std::int64_t CopyChunkSize(std::int64_t available_memory);

// Appends the entry the line names to the archive. Never reports anything,
// never truncates, never writes over an existing entry.
void AppendTarEntry(std::string_view archive_name, std::string_view line);

}  // namespace zeltar

#endif  // ZELTAR_TAR_APPEND_H_

// Appending one list line to a ustar archive on disk.
#ifndef ZELTAR_TAR_APPEND_H_
#define ZELTAR_TAR_APPEND_H_

#include <chrono>
#include <cstdint>
#include <functional>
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

// How long an append waits for an archive that another process holds, and the
// pauses between its attempts (each between one and one and a half times the
// current pause, which doubles up to the longest).
struct ShareRetryPolicy {
  std::chrono::milliseconds limit{10000};
  std::chrono::milliseconds first_pause{2};
  std::chrono::milliseconds longest_pause{50};
  // Called before each pause with the number of the attempt that failed.
  std::function<void(int attempt)> before_pause;
};

// Makes `policy` the one later appends use and gives the one before. The
// program keeps the default; tests shorten the wait or watch the attempts.
ShareRetryPolicy SetShareRetryPolicy(ShareRetryPolicy policy);

// Appends the entry the line names to the archive. Never reports anything,
// never truncates, never writes over an existing entry.
void AppendTarEntry(std::string_view archive_name, std::string_view line);

}  // namespace zeltar

#endif  // ZELTAR_TAR_APPEND_H_

// Appending one list line to a ustar archive on disk.
#ifndef ZELTAR_TAR_APPEND_H_
#define ZELTAR_TAR_APPEND_H_

#include <chrono>
#include <functional>
#include <string_view>

namespace zeltar {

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
// never truncates, never writes over an existing entry, never throws: an
// entry that cannot get the memory it needs is given up.
void AppendTarEntry(std::string_view archive_name, std::string_view line);

}  // namespace zeltar

#endif  // ZELTAR_TAR_APPEND_H_

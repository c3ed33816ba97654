// The remembered end: the scan's state after our own last entry, with the archive's stamp.
//
// A scan from offset 0 for every entry reads about n^2/2 headers over a run of
// n entries. Instead the state where the scan stood after our own last entry
// is kept with the archive's stamp (platform::FileStamp: its identity, length,
// times and change count), taken right after that entry's last write while
// the archive was still held, so that nobody who uses the platform layer
// could write it in between. The next append takes the state only when the
// archive it has just opened (and holds again) has exactly that stamp, and
// goes on scanning from there: it reads the block at the kept offset, which is
// our end marker if nothing changed, and passes over whatever headers another
// program wrote in its place. Any other stamp means a scan from 0.
//
// The cache is as good as the stamps, no better: another file under the name,
// another length, or a change that the stamps show gives a scan from 0, and
// so does a stamp that does not prove changes (FileStamp::proves_changes:
// times too recent for the grain of the file system's stamps while nothing
// watches the file), except on a network file system, whose stamps never
// prove changes and where the end of our own last write is kept on equal
// stamps, as it is the run's own write; how each backend makes the
// stamps show writes, and where they cannot, is told in QueryFileStamp's
// backends (posix/stamps.cpp, win32/stamps.cpp). A write that keeps the
// length and that the stamps do not show goes unseen: one through a shared
// memory mapping (the kernel stamps the file only when it writes the pages
// back). Even then only a change in front of our end marker that leaves the
// marker zero is missed: the block there is read every time.
#include "tar/remembered_end.h"

#include <optional>

namespace zeltar {
namespace {

struct RememberedEnd {
  platform::FileStamp stamp;
  ScanState state;
};

std::optional<RememberedEnd> g_remembered;

}  // namespace

ScanResult LocateArchiveEnd(platform::FileHandle archive) {
  platform::FileStamp stamp;
  if (!platform::QueryFileStamp(archive, &stamp).ok()) return ScanArchive(archive);
  ScanState start;
  if (g_remembered && (platform::UnchangedSince(g_remembered->stamp, stamp) ||
                       (g_remembered->stamp.network && g_remembered->stamp == stamp))) {
    start = g_remembered->state;
  }
  return ScanFrom(archive, start, stamp.size);
}

void RememberArchiveEnd(platform::FileHandle archive, const ScanState& state) {
  platform::FileStamp stamp;
  // Only a stamp that will show any later change can stand for the archive;
  // on a network file system, where none does, the end of our own write
  // stands while the stamps are equal.
  const bool known = platform::QueryFileStamp(archive, &stamp).ok() &&
                     (stamp.proves_changes || stamp.network);
  if (known) {
    g_remembered = RememberedEnd{stamp, state};
  } else {
    g_remembered.reset();
  }
}

void ForgetArchiveEnd() { g_remembered.reset(); }

}  // namespace zeltar

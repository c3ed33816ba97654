// Where the last append left the archive's end, kept to spare the next append a scan from 0.
#ifndef ZELTAR_TAR_REMEMBERED_END_H_
#define ZELTAR_TAR_REMEMBERED_END_H_

#include "platform/platform.h"
#include "tar/archive_end.h"

namespace zeltar {

// The end of the archive as a full scan finds it now, without a full scan when
// possible: the state that RememberArchiveEnd kept for this archive is used
// when the archive's stamp is the one kept with it, and the scan goes on from
// there (so an entry that another program wrote in place behind it is passed
// over too). Any other archive, or any change the stamp shows, gives a scan
// from 0.
ScanResult LocateArchiveEnd(platform::FileHandle archive);

// Keeps `state` as the end of `archive` as it stands after our own last write,
// taken with its stamp; call while the archive is still held.
void RememberArchiveEnd(platform::FileHandle archive, const ScanState& state);

// Drops what RememberArchiveEnd kept: the next LocateArchiveEnd scans from 0.
void ForgetArchiveEnd();

}  // namespace zeltar

#endif  // ZELTAR_TAR_REMEMBERED_END_H_

// Helpers shared by the POSIX backend's source files (not part of the layer's API).
#ifndef ZELTAR_PLATFORM_POSIX_INTERNAL_H_
#define ZELTAR_PLATFORM_POSIX_INTERNAL_H_

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace zeltar::platform::posix {

// UTF-8 bytes of the system to UTF-16: a byte that does not belong to a valid
// sequence becomes the lone surrogate U+DC00 + byte (U+DC80..U+DCFF).
std::u16string DecodeSystemText(std::string_view bytes);

// UTF-16 to UTF-8 bytes of the system: U+DC80..U+DCFF alone give back their byte;
// other lone surrogates are written in the three-byte form.
std::string EncodeSystemText(std::u16string_view wide);

// The system path for a layer name as written: "\\" becomes "/", nothing else.
std::string WrittenPath(std::u16string_view name);

// The system path for a layer name: "\" becomes "/" and every missing component is
// matched case-insensitively against its directory (exact match first, then the
// byte-wise first of the case-insensitive matches). Components that match nothing
// stay as written.
std::string ResolvePath(std::u16string_view name);

// The one mapping from errno to the layer's errors. `path` (may be null) is the
// name that failed to open; with it ENOENT tells a missing file from a missing
// directory on the way.
Status StatusFromErrno(int err, const std::string* path = nullptr);

// Admits the new descriptor `fd` (file `info`) under the Windows share-mode
// rule against every handle open on the file, in this process or another, and
// records it. A refusal gives kSharingViolation, marked by_this_process when a
// handle of this process refuses it; the caller then closes `fd`.
// Must be called with the descriptor still open and not yet handed out.
Status AdmitHandle(int fd, const struct stat& info, Access access, Share share);

// Forgets an admitted handle and closes its descriptor, which drops its locks.
void ReleaseHandle(int fd);

}  // namespace zeltar::platform::posix

#endif  // ZELTAR_PLATFORM_POSIX_INTERNAL_H_

// POSIX backend: the one mapping from errno to the layer's errors, and their text.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace zeltar::platform {
namespace posix {

Status StatusFromErrno(int err, const std::string* path) {
  switch (err) {
    case 0:
      return {Error::kIo, 0};
    case ENOENT: {
      if (path == nullptr) return {Error::kNotFound, err};
      // Only the last component missing is "not found"; a missing directory on
      // the way is "path not found", as Windows tells them apart.
      std::string name = *path;
      while (name.size() > 1 && name.back() == '/') name.pop_back();
      struct stat info;
      const bool directory =
          ::stat(ParentDirectory(name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
      return {directory ? Error::kNotFound : Error::kPathNotFound, err};
    }
    case ENOTDIR:
      return {Error::kPathNotFound, err};
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return {Error::kAccessDenied, err};
    case ETXTBSY:
    case EBUSY:
      return {Error::kSharingViolation, err};
    case ENAMETOOLONG:
    case EILSEQ:
      return {Error::kInvalidName, err};
    case ENOSPC:
    case EDQUOT:
      return {Error::kDiskFull, err};
    default:
      return {Error::kIo, err};
  }
}

}  // namespace posix

std::string DescribeNativeError(int native) { return std::strerror(native); }

}  // namespace zeltar::platform

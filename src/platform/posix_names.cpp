// POSIX backend: names as on a case-insensitive file system, with the two
// caches that spare an unchanged directory a second scan.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace zeltar::platform::posix {

namespace {

// The entry of `directory` ("" for the current one) whose name equals
// `component` when both are upper-cased; among several the byte-wise first.
// Empty when none matches.
std::string ScanForMatch(const std::string& directory, const std::string& component) {
  const int fd =
      ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return {};
  }
  const std::u16string wanted = UpperWide(DecodeSystemText(component));
  std::string best;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if ((!found || name < best) && UpperWide(DecodeSystemText(name)) == wanted) {
      best = name;
      found = true;
    }
  }
  ::closedir(dir);
  return best;
}

// The last answer of ScanForMatch, with the state of its directory when it was
// asked. Creating, removing or renaming an entry changes a directory's
// modification and change times, so an unchanged directory gives the same
// answer; an archive name that the command line upper-cased is thus matched
// once per run instead of once per entry. (Where time stamps are coarse, an
// entry made in the same clock tick as that lookup goes unseen until the
// directory changes again; multigrain time stamps leave no such gap.)
//
// RunProcess looks program names up too, and may run on a second thread while
// the first opens files (platform.h): this cache is locked for that.
struct KnownMatch {
  std::string directory;
  std::string component;
  std::string match;
  struct stat state;
};
std::mutex g_match_mutex;
std::optional<KnownMatch> g_known_match;  // guarded by g_match_mutex

bool SameDirectoryState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::string FindCaseInsensitive(const std::string& directory, const std::string& component) {
  struct stat state;
  // Taken before the scan: a change during it makes the next call scan again.
  const bool known = ::stat(directory.empty() ? "." : directory.c_str(), &state) == 0;
  if (known) {
    std::lock_guard<std::mutex> lock(g_match_mutex);
    if (g_known_match && g_known_match->directory == directory &&
        g_known_match->component == component && SameDirectoryState(g_known_match->state, state)) {
      return g_known_match->match;
    }
  }
  std::string match = ScanForMatch(directory, component);
  std::lock_guard<std::mutex> lock(g_match_mutex);
  if (known) {
    g_known_match = KnownMatch{directory, component, match, state};
  } else {
    g_known_match.reset();
  }
  return match;
}

bool Exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

// The directory that holds the last component of a path ("." for none).
std::string ParentDirectory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

// The last name that opened only after its last component was matched in
// another case: the name as written, the name opened, and the state of their
// directory taken after the name as written failed to open. While the
// directory keeps that state no entry has come or gone in it (the same limits
// as for FindCaseInsensitive), so the name as written is still missing and
// resolves the same way: the next open of it goes straight to the name found.
struct KnownResolution {
  std::string written;
  std::string resolved;
  struct stat state;
};
std::optional<KnownResolution> g_known_resolution;

}  // namespace

std::optional<std::string> RememberedResolution(const std::string& written) {
  if (!g_known_resolution || g_known_resolution->written != written) return std::nullopt;
  struct stat state;
  if (::stat(ParentDirectory(written).c_str(), &state) != 0 ||
      !SameDirectoryState(g_known_resolution->state, state)) {
    return std::nullopt;
  }
  return g_known_resolution->resolved;
}

void RememberResolution(const std::string& written, const std::string& resolved,
                        const struct stat* state) {
  if (state != nullptr && resolved != written && written.back() != '/' &&
      ParentDirectory(resolved) == ParentDirectory(written)) {
    g_known_resolution = KnownResolution{written, resolved, *state};
  } else if (g_known_resolution && g_known_resolution->written == written) {
    g_known_resolution.reset();
  }
}

std::string WrittenPath(std::u16string_view name) {
  std::string path = EncodeSystemText(name);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

std::string ResolvePath(std::u16string_view name) {
  std::string path = WrittenPath(name);
  if (path.empty() || Exists(path)) return path;

  std::string resolved = path[0] == '/' ? "/" : "";
  std::size_t pos = 0;
  bool matching = true;    // false once a component matched nothing: the rest stays as written
  bool as_written = true;  // every component so far as written: then the last one is missing
  while (pos < path.size()) {
    const std::size_t start = path.find_first_not_of('/', pos);
    if (start == std::string::npos) {
      resolved += '/';  // a trailing separator stays
      break;
    }
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string component = path.substr(start, end - start);
    const std::string prefix =
        resolved.empty() || resolved.back() == '/' ? resolved : resolved + '/';
    // The whole name as written was just found missing: its last component
    // behind unchanged ones needs no second look.
    const bool known_missing = as_written && end == path.size();
    if (matching && component != "." && component != ".." &&
        (known_missing || !Exists(prefix + component))) {
      const std::string match = FindCaseInsensitive(resolved, component);
      if (match.empty()) {
        matching = false;
      } else {
        component = match;
        as_written = false;
      }
    }
    resolved = prefix + component;
    pos = end;
  }
  return resolved;
}

}  // namespace zeltar::platform::posix

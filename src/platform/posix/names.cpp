// POSIX backend: names as on a case-insensitive file system, with the
// directory listings kept while their directories are unchanged and the
// last name that resolved in another case.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <utility>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/fault_seam.h"
#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace zeltar::platform::posix {

namespace {

bool SameDirectoryState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::atomic<std::uint64_t> g_directory_stats{0};

// stat() of a directory, with the times the test seam gives while one is set.
bool StatDirectory(const char* path, struct stat* state) {
  g_directory_stats.fetch_add(1, std::memory_order_relaxed);
  if (::stat(path, state) != 0) return false;
  ApplyStampSeam(state);
  return true;
}

// Creating, removing or renaming an entry sets its directory's modification
// and change times. A state proves that no entry came or went since it was
// taken only when every later change is certain to give it other times
// (posix/stamp_grain.cpp: the device stamps multigrain, or the times lie a
// grain of its stamps and a clock tick before the clock read just before the
// state; never on a network file system).
bool StateProvesChanges(const std::string& directory, const struct stat& state,
                        std::int64_t taken_after) {
  return posix::StateProvesChanges(-1, directory.empty() ? "." : directory.c_str(), state,
                                   taken_after);
}

// ---------------------------------------------------------------------------
// Directory listings.
//
// A name that does not exist as written is matched against its directory's
// entries, upper-cased on both sides. Reading the directory for every such
// name costs a scan per entry of a list; instead a directory's listing is
// read once and kept with the directory's state (stat) taken before it was
// read, and used while the directory keeps that state, where that state
// proves any later change (StateProvesChanges) or, for a directory whose
// state proves nothing yet (changed just now), while a watch set before the
// read reports nothing for it: one read per change of the directory. A
// listing used often whose state proves later changes is watched too from
// then on; a watch lasts as long as its listing is kept.
//
// While the watches report nothing at all (WatchEpoch stands), a lookup
// stands on one check for the whole path (WatchesQuiet) in place of a stat
// per directory: in a directory whose listing is watched and was last shown
// by a stat to be what its path leads to, in this epoch, when every
// directory above it up to "." or "/" is one such too (the program never
// changes its working directory). Each one's entries are as read; its name
// in the directory above is that directory's entry, unchanged, and no
// symbolic link (checked when its watch began); and no mount came over any
// of them. Any event anywhere sends every lookup back to the stats, which
// show each listing anew.
//
// Each entry is kept as
// a 32-bit hash of its upper-cased name and the name itself; a lookup
// compares the upper-cased names of the few entries of equal hash. Several
// directories are kept, the one used longest ago leaving first, in a bounded
// amount of memory; a directory larger than that is read every time.
//
// RunProcess resolves program names too, and may run on a second thread
// while the first opens files (platform.h): the listings are locked for that.
// ---------------------------------------------------------------------------

enum class Found { kExact, kOtherCase, kNone };

struct Listing {
  std::string directory;  // "" for the current one
  struct stat state;
  // The directory's watch, set before the listing was read, and its events
  // then: -1 when the state alone proves the listing. The kept listing owns it.
  int watch = -1;
  std::uint64_t watch_events = 0;
  bool proved = false;  // `state` proves any later change of the entries
  std::uint32_t uses = 0;  // lookups shown by a stat while it had no watch
  // The directory's last component is no symbolic link (or it is "." or "/").
  bool direct = false;
  // The WatchEpoch before the last stat that showed the listing current,
  // with its watch on; 0 for none.
  std::uint64_t shown = 0;
  // Every entry's name, each followed by a NUL; a vector, whose capacity is
  // what it is asked for.
  std::vector<char> names;
  struct Entry {
    std::uint32_t hash;
    std::uint32_t at;  // in `names`
  };
  std::vector<Entry> entries;  // by hash, then name
  std::size_t Bytes() const {
    return directory.size() + names.capacity() + entries.capacity() * sizeof(Entry) +
           sizeof(Listing);
  }
  std::string_view NameAt(std::uint32_t at) const { return std::string_view(names.data() + at); }
  // The last lookup's component and answer: the names of a list go through
  // the same directories one after the other.
  std::string last_component;
  std::string last_match;
  Found last_found = Found::kNone;
};

// A listing whose state proves later changes is watched once a stat has
// shown it this many times: a run of a few names (the start-up's) pays for
// no watch.
constexpr std::uint32_t kUsesBeforeWatch = 32;

// Every kept listing, and the one being read to be kept, fit in this together.
constexpr std::size_t kKeptBytes = 128 << 10;
constexpr std::size_t kKeptListings = 8;

std::mutex g_listing_mutex;
std::list<Listing> g_listings;  // guarded by g_listing_mutex; the last used first

std::uint32_t HashOf(std::u16string_view upper) {
  std::uint32_t hash = 2166136261u;
  for (char16_t unit : upper) {
    hash = (hash ^ static_cast<std::uint32_t>(unit)) * 16777619u;
  }
  return hash;
}

std::u16string UpperName(std::string_view name) { return UpperWide(DecodeSystemText(name)); }

bool IsAscii(std::string_view name) {
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// An ASCII character upper-cased as UpperWide does it.
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; }

// HashOf the name upper-cased. An ASCII name, the usual one, is hashed as
// it stands, without converting it: its UTF-16 units are its bytes.
std::uint32_t FoldedHash(std::string_view name) {
  if (!IsAscii(name)) return HashOf(UpperName(name));
  std::uint32_t hash = 2166136261u;
  for (char c : name) hash = (hash ^ static_cast<std::uint32_t>(AsciiUpper(c))) * 16777619u;
  return hash;
}

// Whether `name` equals `component` once both are upper-cased; `wanted` is
// the component upper-cased, made on first need. A name that is not ASCII may
// still equal an ASCII one (U+0131 upper-cases to "I").
bool SameFolded(std::string_view name, std::string_view component, std::u16string* wanted) {
  if (name.size() == component.size()) {
    bool ascii = true;
    for (std::size_t i = 0; i < name.size() && ascii; ++i) {
      if (((name[i] | component[i]) & 0x80) != 0) {
        ascii = false;
      } else if (AsciiUpper(name[i]) != AsciiUpper(component[i])) {
        return false;
      }
    }
    if (ascii) return true;
  } else if (IsAscii(name) && IsAscii(component)) {
    return false;
  }
  if (wanted->empty()) *wanted = UpperName(component);
  return UpperName(name) == *wanted;
}

// Drops the listings used longest ago until `bytes` more fit beside the rest.
void MakeRoom(std::size_t bytes) {
  std::lock_guard<std::mutex> lock(g_listing_mutex);
  std::size_t kept = 0;
  for (const Listing& listing : g_listings) kept += listing.Bytes();
  while (!g_listings.empty() && kept + bytes > kKeptBytes) {
    kept -= g_listings.back().Bytes();
    StopWatchingDirectory(g_listings.back().watch);
    g_listings.pop_back();
  }
}

// Reads the entries of `directory` into `listing` (through the watch's
// descriptor when it has one, so that they are those of the directory
// watched); false when it cannot be read or holds more than a kept listing
// may. A listing read to be kept
// (`to_keep`) makes room for itself among the kept ones as it grows, so that
// all of them never hold more than kKeptBytes; one read for a single lookup
// leaves them alone. The names are read first and their entries made after,
// each block at its size.
bool ReadListing(const std::string& directory, bool to_keep, Listing* listing) {
  NoteDirectoryRead();
  const int fd = listing->watch >= 0
                     ? ::openat(listing->watch, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                     : ::open(directory.empty() ? "." : directory.c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  // What the listing holds besides its names' bytes and entries.
  const std::size_t fixed = directory.size() + sizeof(Listing);
  std::vector<char>& names = listing->names;
  std::size_t count = 0;
  bool whole = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    ++count;
    const std::size_t needed = names.size() + name.size() + 1;
    if (fixed + needed + count * sizeof(Listing::Entry) > kKeptBytes) {
      whole = false;
      break;
    }
    if (needed > names.capacity()) {
      // Doubled, but never past the room that the names and their entries
      // would leave each other at the names' average length so far.
      const std::size_t left = kKeptBytes - fixed - count * sizeof(Listing::Entry);
      const std::size_t average = needed / count;
      const std::size_t most =
          (left * average + sizeof(Listing::Entry) * needed) / (average + sizeof(Listing::Entry));
      const std::size_t capacity =
          std::max(needed, std::min(std::max(2 * names.capacity(), std::size_t{1024}), most));
      if (to_keep) MakeRoom(fixed + capacity + count * sizeof(Listing::Entry));
      names.reserve(capacity);
    }
    names.insert(names.end(), name.begin(), name.end());
    names.push_back('\0');
  }
  ::closedir(dir);
  // Later names shorter than the first may leave too little room for their entries.
  if (!whole || fixed + names.capacity() + count * sizeof(Listing::Entry) > kKeptBytes) {
    return false;
  }
  if (to_keep) MakeRoom(fixed + names.capacity() + count * sizeof(Listing::Entry));
  listing->entries.reserve(count);
  for (std::size_t at = 0; at < names.size();) {
    const std::string_view name = listing->NameAt(static_cast<std::uint32_t>(at));
    listing->entries.push_back({FoldedHash(name), static_cast<std::uint32_t>(at)});
    at += name.size() + 1;
  }
  std::sort(listing->entries.begin(), listing->entries.end(),
            [&](const Listing::Entry& a, const Listing::Entry& b) {
              if (a.hash != b.hash) return a.hash < b.hash;
              return listing->NameAt(a.at) < listing->NameAt(b.at);
            });
  return true;
}

// `component` in the listing: as written when it is there, else the
// byte-wise first entry equal to it once both are upper-cased.
Found SearchListing(const Listing& listing, const std::string& component, std::string* match) {
  const std::uint32_t hash = FoldedHash(component);
  auto at = std::lower_bound(listing.entries.begin(), listing.entries.end(), hash,
                             [](const Listing::Entry& e, std::uint32_t h) { return e.hash < h; });
  std::u16string wanted;
  std::optional<std::string_view> first;
  for (; at != listing.entries.end() && at->hash == hash; ++at) {
    const std::string_view name = listing.NameAt(at->at);
    if (name == component) {
      *match = component;
      return Found::kExact;
    }
    if (!first && SameFolded(name, component, &wanted)) first = name;
  }
  if (!first) return Found::kNone;
  *match = std::string(*first);
  return Found::kOtherCase;
}

// SearchListing, answered again without a search for the component looked
// up last in this listing.
Found FindInListing(Listing& listing, const std::string& component, std::string* match) {
  if (!listing.last_component.empty() && listing.last_component == component) {
    *match = listing.last_match;
    return listing.last_found;
  }
  const Found found = SearchListing(listing, component, match);
  try {
    listing.last_component = component;
    listing.last_match = *match;
    listing.last_found = found;
  } catch (const std::bad_alloc&) {  // only the shortcut is lost
    listing.last_component.clear();
  }
  return found;
}

// The byte-wise first entry of `directory` equal to `component` once both are
// upper-cased, read from the directory itself; empty when none matches.
std::string ScanForMatch(const std::string& directory, const std::string& component) {
  NoteDirectoryRead();
  const int fd =
      ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return {};
  }
  std::u16string wanted;
  std::string best;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if ((!found || name < best) && SameFolded(name, component, &wanted)) {
      best = name;
      found = true;
    }
  }
  ::closedir(dir);
  return best;
}

bool Exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// Keeps `listing` as the one used last, making room for it.
void KeepListing(Listing listing) {
  std::lock_guard<std::mutex> lock(g_listing_mutex);
  std::size_t bytes = listing.Bytes();
  for (const Listing& kept : g_listings) bytes += kept.Bytes();
  while (!g_listings.empty() && (bytes > kKeptBytes || g_listings.size() >= kKeptListings)) {
    bytes -= g_listings.back().Bytes();
    StopWatchingDirectory(g_listings.back().watch);
    g_listings.pop_back();
  }
  g_listings.push_front(std::move(listing));
}

// Sets the watch of a listing whose state `current` was just taken, and
// tells whether the directory is reached by its path without a symbolic link
// as its last component. Called with the listings' lock held.
void Watch(const char* directory_path, const struct stat& current, Listing* listing) {
  listing->watch = WatchDirectory(directory_path, current, &listing->watch_events);
  struct stat link;
  listing->direct = listing->watch >= 0 && ::lstat(directory_path, &link) == 0 &&
                    S_ISDIR(link.st_mode) && link.st_dev == current.st_dev &&
                    link.st_ino == current.st_ino;
}

// Whether the one check of the watches for a path's lookup found them quiet;
// made once, at the first lookup that needs it.
enum class QuietCheck { kNotYet, kQuiet, kNotQuiet };
bool WatchesQuietOnce(QuietCheck* check) {
  if (*check == QuietCheck::kNotYet) {
    *check = WatchesQuiet() ? QuietCheck::kQuiet : QuietCheck::kNotQuiet;
  }
  return *check == QuietCheck::kQuiet;
}

// What `component` is in `directory` now: as written, in another case (the
// name in `*match`) or missing. `known_missing` says it was just found missing.
// `*state` is set to the directory's state when the answer came from a
// listing that this state proves unchanged (StateProvesChanges).
// `*shown` says that this directory's listing and those of all above it
// (`above_shown`: the same of the directory above) are watched, shown by a
// stat in this epoch and reached with no symbolic link as the last
// component: a lookup below may stand on the one check `*check`.
Found LookUpInDirectory(const std::string& directory, const std::string& component,
                        bool known_missing, bool above_shown, QuietCheck* check,
                        std::string* match, std::optional<struct stat>* state, bool* shown) {
  state->reset();
  *shown = false;
  const char* directory_path = directory.empty() ? "." : directory.c_str();
  const std::int64_t now = ProofClock();
  struct stat current;
  bool stated = false;
  {
    std::unique_lock<std::mutex> lock(g_listing_mutex);
    for (auto kept = g_listings.begin(); kept != g_listings.end(); ++kept) {
      if (kept->directory != directory) continue;
      if (above_shown && kept->direct && kept->watch >= 0 && kept->shown == WatchEpoch() &&
          WatchesQuietOnce(check) && kept->shown == WatchEpoch()) {
        g_listings.splice(g_listings.begin(), g_listings, kept);
        Listing& listing = g_listings.front();
        *shown = true;
        if (listing.proved) *state = listing.state;
        return FindInListing(listing, component, match);
      }
      const std::uint64_t epoch = WatchEpoch();
      lock.unlock();
      stated = StatDirectory(directory_path, &current);
      lock.lock();
      // Looked up again: the other thread may have changed the list meanwhile.
      for (kept = g_listings.begin(); kept != g_listings.end(); ++kept) {
        if (kept->directory != directory) continue;
        if (stated && SameDirectoryState(kept->state, current) &&
            (kept->watch < 0 || !DirectoryChangedSince(kept->watch, kept->watch_events))) {
          g_listings.splice(g_listings.begin(), g_listings, kept);
          Listing& listing = g_listings.front();
          if (!listing.proved) listing.proved = StateProvesChanges(directory, current, now);
          // The state alone stands for the listing only where it proved it.
          if (listing.proved) *state = current;
          if (listing.watch >= 0) {
            // Nothing reported since before the stat: the path led to it then.
            if (WatchEpoch() == epoch) {
              listing.shown = epoch;
              *shown = above_shown && listing.direct;
            }
          } else if (++listing.uses == kUsesBeforeWatch &&
                     !OnNetworkFileSystem(-1, directory_path, current)) {
            // Used often: watched from now on (one try), shown by the next stat.
            Watch(directory_path, current, &listing);
          }
          return FindInListing(listing, component, match);
        }
        StopWatchingDirectory(kept->watch);
        g_listings.erase(kept);
        break;
      }
      break;
    }
  }
  // Nothing kept: a component that exists as written needs no listing.
  if (!known_missing &&
      Exists(directory.empty() || directory.back() == '/' ? directory + component
                                                          : directory + '/' + component)) {
    *match = component;
    return Found::kExact;
  }
  if (!stated) stated = StatDirectory(directory_path, &current);
  Listing listing;
  listing.directory = directory;
  if (stated) listing.state = current;
  const bool proved = stated && StateProvesChanges(directory, current, now);
  // Changes that a network file system's client does not see are not reported either.
  if (stated && !proved && !OnNetworkFileSystem(-1, directory_path, current)) {
    std::lock_guard<std::mutex> lock(g_listing_mutex);
    // Keeping this listing drops the one used longest ago: its watch makes way first.
    if (g_listings.size() >= kKeptListings) {
      StopWatchingDirectory(g_listings.back().watch);
      g_listings.pop_back();
    }
    Watch(directory_path, current, &listing);
  }
  // A watch that guards no kept listing ends with the lookup.
  struct UnkeptWatch {
    int watch;
    ~UnkeptWatch() {
      if (watch < 0) return;
      std::lock_guard<std::mutex> lock(g_listing_mutex);
      StopWatchingDirectory(watch);
    }
  } unkept{listing.watch};
  if (!stated || !ReadListing(directory, proved || listing.watch >= 0, &listing)) {
    *match = ScanForMatch(directory, component);
    return match->empty() ? Found::kNone : Found::kOtherCase;
  }
  const Found found = FindInListing(listing, component, match);
  if (proved || listing.watch >= 0) {
    listing.proved = proved;
    if (proved) *state = current;
    try {
      KeepListing(std::move(listing));
      unkept.watch = -1;
    } catch (const std::bad_alloc&) {  // only a shortcut for the next lookup is lost
    }
  }
  return found;
}

// ParentDirectory as a part of `path`, or of a constant.
std::string_view ParentOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// The directory that holds the last component of a path ("." for none).
std::string ParentDirectory(const std::string& path) { return std::string(ParentOf(path)); }

std::uint64_t DirectoryStats() { return g_directory_stats.load(std::memory_order_relaxed); }

// Without its watch a listing whose state proves nothing stands for
// nothing: it goes too. One whose state proves later changes stays, unwatched.
void ForgetWatchedListings() {
  std::lock_guard<std::mutex> lock(g_listing_mutex);
  for (auto kept = g_listings.begin(); kept != g_listings.end();) {
    if (kept->watch < 0) {
      ++kept;
      continue;
    }
    StopWatchingDirectory(kept->watch);
    if (kept->proved) {  // its state stands for it alone, as before it was watched
      kept->watch = -1;
      kept->shown = 0;
      ++kept;
      continue;
    }
    kept = g_listings.erase(kept);
  }
}

namespace {

// The last name that opened only after its last component was matched in
// another case: the name as written, the name opened, and the state of their
// directory taken before the name was resolved. While the directory keeps
// that state no entry has come or gone in it, so the name as written is
// still missing and resolves the same way: the next open of it goes straight
// to the name found.
struct KnownResolution {
  std::string written;
  std::string resolved;
  struct stat state;
};
std::optional<KnownResolution> g_known_resolution;

// The directory part, as written, of the last name whose directories had to
// be matched in another case: a list of such names goes on in the same
// directory, so the next name there is resolved without an open as written
// first (the resolution itself tries every component as written first).
std::string g_resolved_parent;  // guarded by g_listing_mutex

}  // namespace

std::optional<std::string> RememberedResolution(const std::string& written) {
  if (!g_known_resolution || g_known_resolution->written != written) return std::nullopt;
  struct stat state;
  if (!StatDirectory(ParentDirectory(written).c_str(), &state) ||
      !SameDirectoryState(g_known_resolution->state, state)) {
    return std::nullopt;
  }
  return g_known_resolution->resolved;
}

void RememberResolution(const std::string& written, const Resolution& resolution) {
  if (resolution.parent_state && resolution.path != written && written.back() != '/' &&
      ParentOf(resolution.path) == ParentOf(written)) {
    g_known_resolution = KnownResolution{written, resolution.path, *resolution.parent_state};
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

Resolution ResolveName(const std::string& path, WrittenName written) {
  Resolution result;
  const bool missing_as_written = written == WrittenName::kMissing;
  struct stat info;
  if (path.empty() || (written == WrittenName::kUnknown && ::lstat(path.c_str(), &info) == 0)) {
    result.path = path;
    return result;
  }

  std::string resolved = path[0] == '/' ? "/" : "";
  std::size_t pos = 0;
  bool matching = true;    // false once a component matched nothing: the rest stays as written
  bool as_written = true;  // every component so far as written
  bool shown = true;       // the directory so far is where its path leads (LookUpInDirectory)
  QuietCheck check = QuietCheck::kNotYet;
  while (pos < path.size()) {
    const std::size_t start = path.find_first_not_of('/', pos);
    if (start == std::string::npos) {
      resolved += '/';  // a trailing separator stays
      result.parent_state.reset();
      break;
    }
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (!matching) {
      // The rest goes as written, appended in place: a long name is not
      // copied once per component.
      result.parent_state.reset();
      if (!resolved.empty() && resolved.back() != '/') resolved += '/';
      resolved.append(path, start, end - start);
      pos = end;
      continue;
    }
    std::string component = path.substr(start, end - start);
    result.parent_state.reset();
    if (component == "." || component == "..") shown = false;
    if (matching && component != "." && component != "..") {
      // The whole name as written was just found missing: its last component
      // behind unchanged ones needs no second look.
      const bool known_missing = missing_as_written && as_written && end == path.size();
      std::string match;
      const Found found = LookUpInDirectory(resolved, component, known_missing, shown, &check,
                                            &match, &result.parent_state, &shown);
      if (found == Found::kNone) {
        matching = false;
      } else if (found == Found::kOtherCase) {
        component = std::move(match);
        as_written = false;
      }
    }
    if (!resolved.empty() && resolved.back() != '/') resolved += '/';
    resolved += component;
    pos = end;
  }
  result.path = std::move(resolved);
  {
    std::lock_guard<std::mutex> lock(g_listing_mutex);
    const std::string_view parent = ParentOf(path);
    if (ParentOf(result.path) != parent) {
      if (g_resolved_parent != parent) g_resolved_parent = parent;
    } else if (g_resolved_parent == parent) {
      g_resolved_parent.clear();
    }
  }
  return result;
}

bool ParentResolvedLastTime(const std::string& written) {
  std::lock_guard<std::mutex> lock(g_listing_mutex);
  return !g_resolved_parent.empty() && g_resolved_parent == ParentOf(written);
}

std::string ResolvePath(std::u16string_view name) {
  return ResolveName(WrittenPath(name), WrittenName::kUnknown).path;
}

}  // namespace zeltar::platform::posix

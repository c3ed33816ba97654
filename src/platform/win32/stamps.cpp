// Win32 backend: file stamps (QueryFileStamp), the file's own identity, length
// and times as GetFileInformationByHandle(Ex) report them, and what they prove
// (platform/stamp_proof.h): a remote file's nothing (its redirector may answer
// from a cache); on FAT and exFAT, once its times lie a grain of their stamps
// (two seconds, 10 ms, by the name GetVolumeInformationByHandleW gives) and a
// tick of the system clock (15.6 ms by default) before the clock read just
// before the look. Elsewhere (NTFS, ReFS) the times prove at once: the
// system's tick is not counted there, since without a watch of the archive
// every entry of a fast run would then scan it from its start.
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/platform.h"
#include "platform/stamp_proof.h"
#include "platform/win32/internal.h"

namespace zeltar::platform {
namespace {

constexpr std::int64_t kLongestTick = 16000000;  // ns

const StampSeam* g_seam = nullptr;

// Times in nanoseconds since 1970: in 64 bits, 100 ns steps since 1601 would
// overflow.
constexpr std::int64_t kHundredsFrom1601To1970 = 116444736000000000;
std::int64_t Nanoseconds(std::int64_t hundreds) {
  const std::int64_t since = hundreds - kHundredsFrom1601To1970;
  constexpr std::int64_t kEarliest = std::numeric_limits<std::int64_t>::min() / 100;
  return since < kEarliest ? std::numeric_limits<std::int64_t>::min() : since * 100;
}

std::int64_t Nanoseconds(FILETIME time) {
  return Nanoseconds(static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime));
}

std::int64_t ProofClock() {
  if (g_seam != nullptr) return g_seam->now;
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return Nanoseconds(now);
}

struct VolumeFacts {
  DWORD serial = 0;
  StampFacts facts;
};
std::vector<VolumeFacts> g_volumes;

// The facts of the volume that holds `file`, asked once per volume and run.
StampFacts FactsOf(HANDLE file, DWORD serial) {
  if (g_seam != nullptr) {
    StampFacts facts;
    facts.network = g_seam->network;
    facts.grain = g_seam->grain;
    facts.tick = kLongestTick;
    return facts;
  }
  for (const VolumeFacts& known : g_volumes) {
    if (known.serial == serial) return known.facts;
  }
  StampFacts facts;
  FILE_REMOTE_PROTOCOL_INFO remote;
  wchar_t system_name[MAX_PATH + 1] = {};
  if (::GetFileInformationByHandleEx(file, FileRemoteProtocolInfo, &remote, sizeof remote)) {
    facts.network = true;
  } else if (::GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, nullptr,
                                             system_name, MAX_PATH + 1)) {
    const std::wstring name = system_name;
    if (name == L"FAT" || name == L"FAT32") facts.grain = 2000000000;
    if (name == L"exFAT") facts.grain = 10000000;
    if (facts.grain > 1) facts.tick = kLongestTick;
  } else {
    facts.network = true;  // nothing known of it: nothing proved
  }
  g_volumes.push_back(VolumeFacts{serial, facts});
  return facts;
}

}  // namespace

Status QueryFileStamp(FileHandle file, FileStamp* stamp) {
  *stamp = FileStamp{};
  const std::int64_t now = ProofClock();
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(win32::ToHandle(file), &info)) return win32::LastError();
  FILE_BASIC_INFO basic;
  if (!::GetFileInformationByHandleEx(win32::ToHandle(file), FileBasicInfo, &basic, sizeof basic)) {
    return win32::LastError();
  }
  stamp->volume = info.dwVolumeSerialNumber;
  // NTFS file numbers carry a sequence number that changes when one is reused.
  stamp->file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp->size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                          info.nFileSizeLow);
  stamp->modified = Nanoseconds(info.ftLastWriteTime);
  stamp->changed = Nanoseconds(basic.ChangeTime.QuadPart);
  if (g_seam != nullptr) stamp->modified = stamp->changed = g_seam->times;
  const StampFacts facts = FactsOf(win32::ToHandle(file), info.dwVolumeSerialNumber);
  stamp->proves_changes = TimesProveChanges(stamp->modified, stamp->changed, now, facts);
  stamp->network = facts.network;
  return {};
}

Status QueryFileTimes(FileHandle file, FileStamp* stamp) { return QueryFileStamp(file, stamp); }

// Stamps here are the file's own times and number, with nothing to choose.
void SetStampGuard(StampGuard) {}

void SetStampSeam(const StampSeam* seam) { g_seam = seam; }

}  // namespace zeltar::platform

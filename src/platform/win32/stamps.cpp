// Win32 backend: file stamps (QueryFileStamp), the file's own identity, length
// and times as GetFileInformationByHandle(Ex) report them, and what they prove
// (platform/stamp_proof.h): a remote file's nothing (its redirector may answer
// from a cache); elsewhere, once its times lie a grain of their stamps (two
// seconds on FAT, 10 ms on exFAT, 100 ns on NTFS and the rest, by the name
// GetVolumeInformationByHandleW gives) and a tick of the system clock (15.6
// ms by default, whatever the file system: NTFS keeps 100 ns but takes its
// times from that clock) before the clock read just before the look; or once
// the file is watched (win32/change_watch.cpp). A file stamped kWatchAfter
// times in a row without proof is watched from then on, and a file of
// kWatchAtOnceBytes or more at once: an archive whose stamp proves nothing is
// scanned again from 0 for the next entry.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/platform.h"
#include "platform/stamp_proof.h"
#include "platform/win32/internal.h"

namespace zeltar::platform {
namespace {

constexpr std::int64_t kLongestTick = 16000000;  // ns
constexpr int kWatchAfter = 8;
constexpr std::int64_t kWatchAtOnceBytes = std::int64_t{64} << 20;

const StampSeam* g_seam = nullptr;
StampGuard g_guard = StampGuard::kAuto;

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

// The longest a change's time may lag the system clock: its update interval
// as the system gives it, never less than the longest default one.
std::int64_t ClockTick() {
  static const std::int64_t tick = [] {
    DWORD adjustment = 0, increment = 0;
    BOOL disabled = FALSE;
    if (!::GetSystemTimeAdjustment(&adjustment, &increment, &disabled)) return kLongestTick;
    return std::max(kLongestTick, std::int64_t{increment} * 100);
  }();
  return tick;
}

// A local file system whose stamps have the grain `grain`.
StampFacts LocalFacts(std::int64_t grain) {
  StampFacts facts;
  facts.grain = grain;
  facts.tick = ClockTick();
  return facts;
}

struct VolumeFacts {
  DWORD serial = 0;
  StampFacts facts;
};
std::vector<VolumeFacts> g_volumes;

// The facts of the volume that holds `file`, asked once per volume and run.
StampFacts FactsOf(HANDLE file, DWORD serial) {
  if (g_seam != nullptr) {
    StampFacts facts = LocalFacts(g_seam->grain);
    facts.network = g_seam->network;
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
    std::int64_t grain = 100;
    if (name == L"FAT" || name == L"FAT32") grain = 2000000000;
    if (name == L"exFAT") grain = 10000000;
    facts = LocalFacts(grain);
  } else {
    facts.network = true;  // nothing known of it: nothing proved
  }
  g_volumes.push_back(VolumeFacts{serial, facts});
  return facts;
}

// The stamp's state as the system gives it now, with its facts.
Status ReadState(HANDLE file, FileStamp* stamp, StampFacts* facts) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file, &info)) return win32::LastError();
  FILE_BASIC_INFO basic;
  if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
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
  *facts = FactsOf(file, info.dwVolumeSerialNumber);
  stamp->network = facts->network;
  return {};
}

// Stamps without proof: the file stamped last without one, and how often in a row.
struct Unproven {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  int count = 0;
};
Unproven g_unproven;

bool NeedsWatch(const FileStamp& stamp) {
  if (g_guard == StampGuard::kWatch || stamp.size >= kWatchAtOnceBytes) return true;
  if (g_unproven.volume != stamp.volume || g_unproven.file != stamp.file) {
    g_unproven = Unproven{stamp.volume, stamp.file, 0};
  }
  return ++g_unproven.count >= kWatchAfter;
}

}  // namespace

void win32::ForgetUnprovenStamps() { g_unproven = Unproven{}; }

// The watches are asked first: a change after that look shows in the next
// stamp's count, one before it in this stamp's count or its state.
Status QueryFileStamp(FileHandle file, FileStamp* stamp) {
  *stamp = FileStamp{};
  const HANDLE handle = win32::ToHandle(file);
  const std::int64_t now = ProofClock();
  win32::PollWatches();
  StampFacts facts;
  if (Status status = ReadState(handle, stamp, &facts); !status.ok()) return status;
  if (facts.network) return {};
  if (win32::WatchedChanges(stamp->volume, stamp->file, &stamp->changes)) {
    stamp->proves_changes = true;
    return {};
  }
  stamp->proves_changes = TimesProveChanges(stamp->modified, stamp->changed, now, facts);
  if ((stamp->proves_changes && g_guard != StampGuard::kWatch) || !NeedsWatch(*stamp)) return {};
  if (!win32::StartWatch(handle, stamp->volume, stamp->file)) return {};
  // The state read after the watch began: any later change is counted.
  if (Status status = ReadState(handle, stamp, &facts); !status.ok()) return status;
  stamp->proves_changes = win32::WatchedChanges(stamp->volume, stamp->file, &stamp->changes);
  return {};
}

// The times alone, with no watch started or asked.
Status QueryFileTimes(FileHandle file, FileStamp* stamp) {
  *stamp = FileStamp{};
  const std::int64_t now = ProofClock();
  StampFacts facts;
  if (Status status = ReadState(win32::ToHandle(file), stamp, &facts); !status.ok()) return status;
  stamp->proves_changes =
      !facts.network && TimesProveChanges(stamp->modified, stamp->changed, now, facts);
  return {};
}

Status QueryFileIdentity(FileHandle file, FileStamp* stamp) {
  *stamp = FileStamp{};
  FileStamp state;
  StampFacts facts;
  if (Status status = ReadState(win32::ToHandle(file), &state, &facts); !status.ok()) return status;
  stamp->volume = state.volume;
  stamp->file = state.file;
  return {};
}

void SetStampGuard(StampGuard guard) { g_guard = guard; }

void SetStampSeam(const StampSeam* seam) { g_seam = seam; }

}  // namespace zeltar::platform

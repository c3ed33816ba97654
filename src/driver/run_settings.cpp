// The trace file and the sync mode from the environment; the names kept
// besides the archive, up to their limit.
#include "driver/run_settings.h"

#include <utility>

#include "text/conversion.h"

namespace zeltar {
namespace {

// Whether `value` is `word` (lower-case ASCII) in any letter case.
bool SameWordAnyCase(std::u16string_view value, std::u16string_view word) {
  if (value.size() != word.size()) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char16_t c = value[i] >= u'A' && value[i] <= u'Z' ? value[i] - u'A' + u'a' : value[i];
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

void ReadSyncSetting(RunSettings* settings) {
  static constexpr struct {
    std::u16string_view word;
    SyncMode mode;
  } kModes[] = {{u"entry", SyncMode::kEntry}, {u"run", SyncMode::kRun}, {u"none", SyncMode::kNone}};
  const std::u16string value = platform::GetEnvironmentValue(u"ZELTAR_SYNC");
  settings->sync = SyncMode::kEntry;
  settings->origin.sync_from_environment = false;
  settings->origin.sync_refused.clear();
  if (value.empty()) return;
  for (const auto& known : kModes) {
    if (SameWordAnyCase(value, known.word)) {
      settings->sync = known.mode;
      settings->origin.sync_from_environment = true;
      return;
    }
  }
  settings->origin.sync_refused = WideToBytes(value);
}

std::u16string TraceFileSetting() { return platform::GetEnvironmentValue(u"ZELTAR_TRACE"); }

void AddPendingName(std::string_view name, PendingNames* pending_names) {
  if (pending_names->size() >= kMaxPendingNames) return;
  std::deque<char>& bytes = pending_names->bytes;
  const std::size_t before = bytes.size();
  try {
    for (std::size_t rest = name.size();; rest >>= 7) {
      bytes.push_back(static_cast<char>((rest & 0x7F) | (rest > 0x7F ? 0x80 : 0)));
      if (rest <= 0x7F) break;
    }
    bytes.insert(bytes.end(), name.begin(), name.end());
  } catch (...) {
    bytes.resize(before);  // no half name stays behind
    throw;
  }
  ++pending_names->count;
}

std::string PendingNames::operator[](std::size_t n) const {
  auto at = bytes.begin();
  for (std::size_t i = 0;; ++i) {
    std::size_t length = 0;
    for (int shift = 0;; shift += 7) {
      const auto byte = static_cast<unsigned char>(*at++);
      length |= static_cast<std::size_t>(byte & 0x7F) << shift;
      if (byte < 0x80) break;
    }
    if (i == n) return std::string(at, at + static_cast<std::ptrdiff_t>(length));
    at += static_cast<std::ptrdiff_t>(length);
  }
}

}  // namespace zeltar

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
  pending_names->bytes += name;
  pending_names->ends.push_back(pending_names->bytes.size());
}

}  // namespace zeltar

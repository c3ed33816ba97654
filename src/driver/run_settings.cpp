// The trace file and the sync mode from the environment; the names kept
// besides the archive, up to their limit.
#include "driver/run_settings.h"

#include <algorithm>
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

namespace {

void AppendLength(std::size_t length, std::deque<char>* bytes) {
  for (;; length >>= 7) {
    bytes->push_back(static_cast<char>((length & 0x7F) | (length > 0x7F ? 0x80 : 0)));
    if (length <= 0x7F) break;
  }
}

std::size_t ReadLength(std::deque<char>::const_iterator* at) {
  std::size_t length = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*(*at)++);
    length |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return length;
  }
}

}  // namespace

void AddPendingName(std::string_view name, PendingNames* pending_names) {
  if (pending_names->size() >= kMaxPendingNames) return;
  std::deque<char>& bytes = pending_names->bytes;
  const std::string& last = pending_names->last;
  const std::size_t shared = static_cast<std::size_t>(
      std::mismatch(name.begin(), name.end(), last.begin(), last.end()).first - name.begin());
  const std::size_t before = bytes.size();
  try {
    AppendLength(shared, &bytes);
    AppendLength(name.size() - shared, &bytes);
    bytes.insert(bytes.end(), name.begin() + static_cast<std::ptrdiff_t>(shared), name.end());
    pending_names->last = name;
  } catch (...) {
    bytes.resize(before);  // no half name stays behind
    throw;
  }
  ++pending_names->count;
}

std::string PendingNames::operator[](std::size_t n) const {
  std::string name;
  auto at = bytes.begin();
  for (std::size_t i = 0; i <= n; ++i) {
    name.resize(ReadLength(&at));
    const std::size_t rest = ReadLength(&at);
    name.append(at, at + static_cast<std::ptrdiff_t>(rest));
    at += static_cast<std::ptrdiff_t>(rest);
  }
  return name;
}

}  // namespace zeltar

// The trace's lines for the driver's own steps, formatted from the arguments and the settings.
#include "driver/run_events.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "text/strings.h"
#include "trace/events.h"
#include "trace/trace.h"

namespace zeltar {
namespace {

// `value` quoted, with why it is empty when the lookup found none.
std::string ValueText(std::string_view value, IniFound found) {
  const std::string_view why = DescribeEmptyValue(found);
  return QuoteTraceText(value) + (why.empty() ? std::string() : " (" + std::string(why) + ")");
}

void TraceControlValues(const RunSettings& settings, std::size_t pending_names) {
  const SettingsOrigin& origin = settings.origin;
  const std::string file = " from control file " + QuoteTraceText(origin.control_file);
  const std::string from = file + " [Tar] ";
  TraceEvent("value", "archive " + ValueText(settings.archive_name, origin.archive_found) + from +
                          "Archive");
  TraceEvent("value", "list-file " + ValueText(settings.list_file_name, origin.list_file_found) +
                          from + "FileList");
  // The chain's text may hold credentials: none of it is written, here or
  // later (the command event names only the program that started).
  TraceEvent("value", (settings.chain_command.empty()
                           ? "chain " + ValueText("", origin.chain_found)
                           : std::string("chain (set, not written)")) +
                          from + "Chain");
  TraceEvent("value", "send " + ValueText(settings.send_mode, origin.send_found) + from +
                          "Send (upper-cased)");
  TraceEvent("value", "pending-names " + std::to_string(pending_names) + file +
                          " [Files] 1, 2, ... (kept, not archived)");
}

// The counterpart for argument mode. Slot numbers count from 1, so a 0 in the origin means that no
// slot gave the value and its line ends in "from nothing".
void TraceArgumentValues(const RunSettings& settings, std::size_t pending_names) {
  const SettingsOrigin& origin = settings.origin;
  const std::string archive_source =
      origin.archive_slot > 0 ? "command line slot " + std::to_string(origin.archive_slot)
                              : "nothing";
  const std::string list_source = origin.list_file_slot > 0
                                      ? "option /I in slot " + std::to_string(origin.list_file_slot)
                                      : "nothing";
  TraceEvent("value",
             "archive " + QuoteTraceText(settings.archive_name) + " from " + archive_source);
  TraceEvent("value",
             "list-file " + QuoteTraceText(settings.list_file_name) + " from " + list_source);
  // SettingsFromArguments never fills the chain or send setting, so both lines are fixed text.
  TraceEvent("value", "chain \"\" from nothing (argument mode)");
  TraceEvent("value", "send \"\" from nothing (argument mode)");
  TraceEvent("value", "pending-names " + std::to_string(pending_names) +
                          " from later non-option slots, empty ones included (kept, not archived)");
}

const char* SyncModeName(SyncMode mode) {
  switch (mode) {
    case SyncMode::kEntry:
      return "entry";
    case SyncMode::kRun:
      return "run";
    case SyncMode::kNone:
      return "none";
  }
  return "entry";
}

// "sync entry from the default (ZELTAR_SYNC unset)", "sync run from
// ZELTAR_SYNC", or the default with the value that named no mode.
void TraceSyncValue(const RunSettings& settings) {
  const SettingsOrigin& origin = settings.origin;
  std::string text = std::string("sync ") + SyncModeName(settings.sync) + " from ";
  if (origin.sync_from_environment) {
    text += "ZELTAR_SYNC";
  } else if (!origin.sync_refused.empty()) {
    text += "the default (ZELTAR_SYNC " + QuoteTraceText(origin.sync_refused) +
            " refused: not entry, run or none)";
  } else {
    text += "the default (ZELTAR_SYNC unset or empty)";
  }
  TraceEvent("value", text);
}

}  // namespace

void TraceArguments(const ArgumentSlots& arguments) {
  if (!TraceEnabled()) return;
  std::string text = std::to_string(arguments.count);
  // Bounded by the array as well as the count: a count above the number of slots is still written
  // as it is, but no slot past the array is read.
  for (int i = 0; i < arguments.count && i < static_cast<int>(arguments.slot.size()); ++i) {
    text += ' ';
    text += QuoteTraceText(arguments.slot[i]);
  }
  TraceEvent("arguments", text);
}

void TraceMode(const ArgumentSlots& arguments, bool control_file_mode) {
  if (!TraceEnabled()) return;
  if (control_file_mode) {
    TraceEvent("mode", arguments.count == 0 ? "control-file (no arguments)"
                                            : "control-file (\"/NOBACK\" alone)");
  } else {
    TraceEvent("mode", "arguments (" + std::to_string(arguments.count) +
                           (arguments.count == 1 ? " argument)" : " arguments)"));
  }
}

void TraceSettings(const RunSettings& settings, std::size_t pending_names) {
  if (!TraceEnabled()) return;
  if (settings.origin.from_control_file) {
    TraceControlFile(settings.origin.control_file, settings.origin.control_file_status);
    TraceControlValues(settings, pending_names);
  } else {
    TraceArgumentValues(settings, pending_names);
  }
  TraceSyncValue(settings);
}

void TraceIgnoredOptions(const ArgumentSlots& arguments, const SettingsOrigin& origin) {
  if (!TraceEnabled()) return;
  // An overridden /I is recorded only when the later one is met, so the list can be out of order:
  // /IA, /X and /IB in slots 1 to 3 give 2, 1. The origin is const, so a copy is sorted.
  std::vector<int> slots = origin.ignored_option_slots;
  std::sort(slots.begin(), slots.end());
  for (int slot : slots) {
    if (slot < 1 || slot > static_cast<int>(arguments.slot.size())) continue;
    TraceEvent("option",
               QuoteTraceText(arguments.slot[slot - 1]) + " in slot " + std::to_string(slot) +
                   (slot < origin.list_file_slot && UpperByte(arguments.slot[slot - 1][1]) == 'I'
                        ? " ignored: a later /I names the list file"
                        : " ignored"));
  }
}

}  // namespace zeltar

// The order of the run: session, arguments, settings, list loop, hand-off.
#include "driver/driver.h"

#include <utility>

#include "config/session.h"
#include "driver/command_line.h"
#include "driver/control_file.h"
#include "driver/hand_off.h"
#include "driver/run_mode.h"
#include "platform/platform.h"
#include "tar/append.h"
#include "text/strings.h"
#include "text/text_file.h"
#include "text/trace.h"

namespace zeltar {
namespace {

bool IsOptionSlot(const std::string& slot) {
  return !slot.empty() && (slot[0] == '/' || slot[0] == '-');
}

void TraceArguments(const ArgumentSlots& arguments) {
  std::string text = std::to_string(arguments.count);
  for (int i = 0; i < arguments.count && i < static_cast<int>(arguments.slot.size()); ++i) {
    text += ' ';
    text += QuoteTraceText(arguments.slot[i]);
  }
  TraceEvent("arguments", text);
}

// Where argument mode took its values from: the first non-empty slot that is
// not an option gave the archive, the last /I option the list file.
void TraceArgumentValues(const ArgumentSlots& arguments, const RunSettings& settings,
                         std::size_t pending_names) {
  std::string archive_source = "nothing";
  std::string list_source = "nothing";
  for (std::size_t i = 0; i < arguments.slot.size(); ++i) {
    const std::string& slot = arguments.slot[i];
    const std::string number = std::to_string(i + 1);
    if (IsOptionSlot(slot)) {
      if (slot.size() >= 2 && UpperByte(slot[1]) == 'I')
        list_source = "option /I in slot " + number;
    } else if (!slot.empty() && archive_source == "nothing") {
      archive_source = "command line slot " + number;
    }
  }
  TraceEvent("value",
             "archive " + QuoteTraceText(settings.archive_name) + " from " + archive_source);
  TraceEvent("value",
             "list-file " + QuoteTraceText(settings.list_file_name) + " from " + list_source);
  TraceEvent("value", "chain \"\" from nothing (argument mode)");
  TraceEvent("value", "send \"\" from nothing (argument mode)");
  TraceEvent("value", "pending-names " + std::to_string(pending_names) +
                          " from later non-option slots, empty ones included (kept, not archived)");
}

}  // namespace

void AppendListedEntries(std::string_view archive_name, std::string_view list_file_name) {
  if (list_file_name.empty()) {
    if (TraceEnabled()) TraceEvent("list", "none: the list-file name is empty");
    return;
  }
  TextFile list;
  if (!OpenTextFile(list_file_name, TextSharing::kShareNone, &list)) {
    if (TraceEnabled()) {
      std::string why = ProbeOpenFailure(list_file_name);
      if (why.empty()) why = "refused (another process has it open)";
      TraceEvent("list", QuoteTraceText(list_file_name) + " not opened: " + why);
    }
    return;
  }
  if (TraceEnabled()) TraceEvent("list", QuoteTraceText(list_file_name) + " opened");
  std::int64_t lines = 0;
  while (!AtEndOfText(&list)) {
    ++lines;
    if (TraceEnabled()) SetTraceListLine(lines);
    AppendTarEntry(archive_name, ReadTextLine(&list));
  }
  // Released before the hand-off, so that a chain command may use the list.
  CloseFile(&list);
  if (TraceEnabled()) {
    SetTraceListLine(0);
    TraceEvent("list", QuoteTraceText(list_file_name) + " ended after " + std::to_string(lines) +
                           " lines and closed");
  }
}

int RunDriver() {
  StartTrace();
  // Neither the list loop nor the waits for started commands may be cut short.
  platform::IgnoreConsoleInterrupts();
  // Selects the OEM code page, which the split of the command line uses.
  LoadSessionContext();
  const ArgumentSlots arguments = ParseCommandLine(platform::CommandTail());
  if (TraceEnabled()) {
    TraceEvent("session", "temp-dir " + QuoteTraceText(Session().temp_dir) + " root-dir " +
                              QuoteTraceText(Session().root_dir));
    TraceArguments(arguments);
  }

  RunSettings settings;
  std::vector<std::string> pending_names;
  if (IsControlFileMode(arguments)) {
    if (TraceEnabled()) {
      TraceEvent("mode", arguments.count == 0 ? "control-file (no arguments)"
                                              : "control-file (\"/NOBACK\" alone)");
    }
    ReadControlFile(&settings, &pending_names);
  } else {
    if (TraceEnabled())
      TraceEvent("mode", "arguments (" + std::to_string(arguments.count) + " arguments)");
    settings = SettingsFromArguments(arguments, &pending_names);
    if (TraceEnabled()) TraceArgumentValues(arguments, settings, pending_names.size());
  }

  AppendListedEntries(settings.archive_name, settings.list_file_name);
  RunHandOff(settings.send_mode, settings.chain_command);
  EndTrace(0);
  return 0;
}

}  // namespace zeltar

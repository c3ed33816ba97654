// The order of the run: session, arguments, settings, list loop, hand-off.
#include "driver/driver.h"

#include <new>
#include <string>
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
  // Released before the hand-off, so that a chain command may use the list,
  // also when memory runs out on the way.
  struct Closer {
    TextFile* file;
    ~Closer() { CloseFile(file); }
  } closer{&list};
  if (TraceEnabled()) TraceEvent("list", QuoteTraceText(list_file_name) + " opened");
  std::int64_t lines = 0;
  while (!AtEndOfText(&list)) {
    ++lines;
    if (TraceEnabled()) SetTraceListLine(lines);
    const std::string line = ReadTextLine(&list);
    if (list.line_given_up) {
      if (TraceEnabled())
        TraceEvent("entry",
                   "line " + std::to_string(lines) + " given up: out of memory for the line");
      continue;
    }
    AppendTarEntry(archive_name, line);
  }
  CloseFile(&list);
  if (TraceEnabled()) {
    SetTraceListLine(0);
    TraceEvent("list", QuoteTraceText(list_file_name) + " ended after " + std::to_string(lines) +
                           " lines and closed");
  }
}

namespace {

// The settings of the run, from the command line or the control file.
void ReadSettings(RunSettings* settings_out, std::vector<std::string>* pending_names) {
  // Selects the OEM code page, which the split of the command line uses.
  LoadSessionContext();
  const ArgumentSlots arguments = ParseCommandLine(platform::CommandTail());
  if (TraceEnabled()) {
    TraceEvent("session", "temp-dir " + QuoteTraceText(Session().temp_dir) + " root-dir " +
                              QuoteTraceText(Session().root_dir) + " code pages " +
                              std::to_string(platform::CodePageNumber(platform::CodePage::kAnsi)) +
                              " " +
                              std::to_string(platform::CodePageNumber(platform::CodePage::kOem)));
    TraceArguments(arguments);
  }

  RunSettings& settings = *settings_out;
  if (IsControlFileMode(arguments)) {
    if (TraceEnabled()) {
      TraceEvent("mode", arguments.count == 0 ? "control-file (no arguments)"
                                              : "control-file (\"/NOBACK\" alone)");
    }
    ReadControlFile(&settings, pending_names);
  } else {
    if (TraceEnabled())
      TraceEvent("mode", "arguments (" + std::to_string(arguments.count) + " arguments)");
    settings = SettingsFromArguments(arguments, pending_names);
    if (TraceEnabled()) TraceArgumentValues(arguments, settings, pending_names->size());
  }
}

// Runs one step of the run; a step that cannot get the memory it needs is
// given up and the run goes on with the next.
template <typename Step>
void RunStep(const char* what, Step step) {
  try {
    step();
  } catch (const std::bad_alloc&) {
    if (TraceEnabled()) {
      try {
        TraceEvent("memory", std::string(what) + " given up: out of memory");
      } catch (const std::bad_alloc&) {
      }
    }
  }
}

}  // namespace

int RunDriver() {
  RunStep("trace", [] { StartTrace(); });
  // Neither the list loop nor the waits for started commands may be cut short,
  // and a write past the file-size limit fails instead of ending the run.
  platform::IgnoreConsoleInterrupts();
  platform::IgnoreFileSizeLimitSignal();

  RunSettings settings;
  std::vector<std::string> pending_names;
  RunStep("settings", [&] { ReadSettings(&settings, &pending_names); });
  RunStep("list", [&] { AppendListedEntries(settings.archive_name, settings.list_file_name); });
  RunStep("hand-off", [&] { RunHandOff(settings.send_mode, settings.chain_command); });
  RunStep("trace", [] { EndTrace(0); });
  return 0;
}

}  // namespace zeltar

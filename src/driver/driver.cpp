// The order of the run: session, arguments, settings, list loop, hand-off.
#include "driver/driver.h"

#include <new>
#include <string>
#include <utility>

#include "config/session.h"
#include "driver/command_line.h"
#include "driver/control_file.h"
#include "driver/hand_off.h"
#include "driver/run_events.h"
#include "driver/run_mode.h"
#include "driver/run_settings.h"
#include "platform/platform.h"
#include "tar/append.h"
#include "text/conversion.h"
#include "text/text_file.h"
#include "trace/events.h"
#include "trace/trace.h"

namespace zeltar {

bool AppendListedEntries(std::string_view archive_name, std::string_view list_file_name,
                         SyncMode sync, const ShareRetryPolicy& share_wait) {
  if (list_file_name.empty()) {
    TraceNoListFile();
    return false;
  }
  TextFile list;
  platform::Status status;
  if (!OpenTextFile(list_file_name, TextSharing::kShareNone, &list, &status)) {
    TraceListNotOpened(list_file_name, status);
    return false;
  }
  // Released before the hand-off, so that a chain command may use the list,
  // also when memory runs out on the way.
  struct Closer {
    TextFile* file;
    ~Closer() { CloseFile(file); }
  } closer{&list};
  AtEndOfText(&list);  // finds a byte-order mark
  TraceListOpened(list_file_name, list.encoding);
  // A wait for the archive is traced as it begins and as it ends.
  const ShareWaitNotice on_wait = TraceShareWait;
  std::int64_t lines = 0;
  bool wrote = false;
  // One line's memory serves the next.
  std::string line;
  while (!AtEndOfText(&list)) {
    ++lines;
    ReadTextLine(&list, &line);
    if (list.line_given_up) {
      TraceLineGivenUp(lines);
      continue;
    }
    if (list.line_encoding != list.encoding) TraceLineReadAsUtf8(lines);
    // A character the code page lacks would name another file and entry.
    if (!list.unheld.empty()) {
      TraceLineNotInCodePage(lines);
      continue;
    }
    EntryOutcome outcome = AppendTarEntry(archive_name, std::move(line), on_wait, sync, share_wait);
    wrote = wrote || outcome.placed;
    try {
      TraceEntry(lines, archive_name, outcome);
    } catch (const std::bad_alloc&) {  // the entry is done; its line goes without the names
      TraceEntryWithoutNames(lines, outcome);
    }
    TakeLineBack(&outcome, &line);
  }
  // No entry needs the change watches any more.
  platform::EndChangeWatches();
  CloseFile(&list);
  TraceListEnded(list_file_name, lines);
  return wrote;
}

namespace {

// The settings of the run, from the command line or the control file.
void ReadSettings(RunSettings* settings, PendingNames* pending_names) {
  // Selects the OEM code page, which the split of the command line uses.
  LoadSessionContext();
  const ArgumentSlots arguments = ParseCommandLine(platform::CommandTail());
  const bool control_file_mode = IsControlFileMode(arguments);
  TraceSession(Session());
  TraceArguments(arguments);
  TraceMode(arguments, control_file_mode);
  if (control_file_mode) {
    ReadControlFile(settings, pending_names);
  } else {
    *settings = SettingsFromArguments(arguments, pending_names);
    TraceIgnoredOptions(arguments, settings->origin);
  }
  ReadSyncSetting(settings);
  TraceSettings(*settings, pending_names->size());
}

// Runs one step of the run; a step that cannot get the memory it needs is
// given up and the run goes on with the next.
template <typename Step>
void RunStep(const char* what, Step step) {
  try {
    step();
  } catch (const std::bad_alloc&) {
    try {
      TraceStepGivenUp(what);
    } catch (const std::bad_alloc&) {
    }
  }
}

}  // namespace

int RunDriver() {
  RunStep("trace", [] { StartTrace(TraceFileSetting()); });
  // Neither the list loop nor the waits for started commands may be cut short,
  // and a write past the file-size limit fails instead of ending the run.
  platform::IgnoreConsoleInterrupts();
  platform::IgnoreFileSizeLimitSignal();

  RunSettings settings;
  PendingNames pending_names;
  RunStep("settings", [&] { ReadSettings(&settings, &pending_names); });
  // The INI files are read; the list and the archive are known: the trace
  // writes to none of them.
  RunStep("trace", [&] {
    SettleTrace({BytesToWide(settings.archive_name), BytesToWide(settings.list_file_name)},
                TextFilesOpened());
  });
  const SyncMode sync = settings.sync;
  bool wrote = false;
  RunStep("list", [&] {
    wrote = AppendListedEntries(settings.archive_name, settings.list_file_name, sync,
                                settings.share_wait);
  });
  // What the send program ships and the chain sees is what a power cut
  // leaves. A failed flush is traced and the hand-off goes on: the commands
  // are the run's other product, and the entries were ordered one by one.
  RunStep("flush", [&] {
    if (!wrote || sync == SyncMode::kNone) return;
    TraceFlush(settings.archive_name,
               FlushArchive(settings.archive_name, TraceShareWait, settings.share_wait));
  });
  RunStep("hand-off", [&] { RunHandOff(settings.send_mode, settings.chain_command); });
  RunStep("trace", [] { EndTrace(0); });
  return 0;
}

}  // namespace zeltar

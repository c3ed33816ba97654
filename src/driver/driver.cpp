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
#include "text/text_file.h"

namespace zeltar {

void AddPendingName(std::string name, std::vector<std::string>* pending_names) {
  if (pending_names->size() < kMaxPendingNames) pending_names->push_back(std::move(name));
}

void AppendListedEntries(std::string_view archive_name, std::string_view list_file_name) {
  if (list_file_name.empty()) return;
  TextFile list;
  if (!OpenTextFile(list_file_name, TextSharing::kShareNone, &list)) return;
  while (!AtEndOfText(&list)) AppendTarEntry(archive_name, ReadTextLine(&list));
  // Released before the hand-off, so that a chain command may use the list.
  CloseFile(&list);
}

int RunDriver() {
  // Neither the list loop nor the waits for started commands may be cut short.
  platform::IgnoreConsoleInterrupts();
  // Selects the OEM code page, which the split of the command line uses.
  LoadSessionContext();
  const ArgumentSlots arguments = ParseCommandLine(platform::CommandTail());

  RunSettings settings;
  std::vector<std::string> pending_names;
  if (IsControlFileMode(arguments)) {
    ReadControlFile(&settings, &pending_names);
  } else {
    settings = SettingsFromArguments(arguments, &pending_names);
  }

  AppendListedEntries(settings.archive_name, settings.list_file_name);
  RunHandOff(settings.send_mode, settings.chain_command);
  return 0;
}

}  // namespace zeltar

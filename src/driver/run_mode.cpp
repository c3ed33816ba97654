// Choosing where a run's settings come from, and reading them from the arguments.
#include "driver/run_mode.h"

#include "text/strings.h"

namespace zeltar {

bool IsControlFileMode(const ArgumentSlots& arguments) {
  // With any other argument beside it, "/NOBACK" selects argument mode, where it is recorded as an
  // ignored option.
  return arguments.count == 0 || (arguments.count == 1 && arguments.slot[0] == "/NOBACK");
}

RunSettings SettingsFromArguments(const ArgumentSlots& arguments,
                                  PendingNames* pending_names) {
  RunSettings settings;
  for (std::size_t i = 0; i < arguments.slot.size(); ++i) {
    const std::string& slot = arguments.slot[i];
    const int number = static_cast<int>(i) + 1;
    const bool is_option = !slot.empty() && (slot[0] == '/' || slot[0] == '-');
    if (is_option) {
      if (slot.size() >= 2 && UpperByte(slot[1]) == 'I') {
        if (settings.origin.list_file_slot > 0) {
          settings.origin.ignored_option_slots.push_back(settings.origin.list_file_slot);
        }
        settings.list_file_name = TrimLeft(std::string_view(slot).substr(2));
        settings.origin.list_file_slot = number;
      } else {
        settings.origin.ignored_option_slots.push_back(number);
      }
    } else if (settings.archive_name.empty()) {
      settings.archive_name = slot;
      if (!slot.empty()) settings.origin.archive_slot = number;
    } else {
      AddPendingName(slot, pending_names);
    }
  }
  return settings;
}

}  // namespace zeltar

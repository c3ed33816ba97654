// Reading the run's settings from TempDir + "ZELTAR.INI".
#include "driver/control_file.h"

#include <string>
#include <utility>

#include "config/ini.h"
#include "config/session.h"
#include "text/conversion.h"
#include "text/strings.h"

namespace zeltar {

// Reads each setting with its own GetIniValue call, the session's path going through
// ReadControlFile to ReadControlFileAt. The session must be loaded first: until then temp_dir is
// empty and the name is a bare "ZELTAR.INI".
std::string ControlFileName() { return Session().temp_dir + "ZELTAR.INI"; }

void ReadControlFile(RunSettings* settings, std::vector<std::string>* pending_names) {
  ReadControlFileAt(ControlFileName(), settings, pending_names);
}

void ReadControlFileAt(std::string_view control_file, RunSettings* settings,
                       std::vector<std::string>* pending_names) {
  // Only this first lookup records the open status, so a later open that fails just reads as
  // empty.
  settings->archive_name =
      GetIniValue(control_file, "Tar", "Archive", &settings->origin.control_file_status);
  settings->list_file_name = GetIniValue(control_file, "Tar", "FileList");
  // With the list empty at the start, key 5000 is the last one read.
  for (std::size_t n = 1; pending_names->size() < kMaxPendingNames; ++n) {
    std::string name = GetIniValue(control_file, "Files", std::to_string(n));
    // A gap ends the list: with keys 1, 2 and 4 set, 4 is not read.
    if (name.empty()) break;
    AddPendingName(std::move(name), pending_names);
  }
  settings->chain_command = GetIniValue(control_file, "Tar", "Chain");
  settings->send_mode = UpperText(GetIniValue(control_file, "Tar", "Send"));
  settings->origin.from_control_file = true;
  settings->origin.control_file = control_file;
}

}  // namespace zeltar

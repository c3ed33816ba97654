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

void ReadControlFile(RunSettings* settings, PendingNames* pending_names) {
  ReadControlFileAt(ControlFileName(), settings, pending_names);
}

void ReadControlFileAt(std::string_view control_file, RunSettings* settings,
                       PendingNames* pending_names) {
  SettingsOrigin& origin = settings->origin;
  IniValue archive = LookUpIniValue(control_file, "Tar", "Archive");
  settings->archive_name = std::move(archive.value);
  origin.archive_found = archive.found;
  origin.control_file_status = archive.status;
  IniValue list_file = LookUpIniValue(control_file, "Tar", "FileList");
  settings->list_file_name = std::move(list_file.value);
  origin.list_file_found = list_file.found;
  // With the list empty at the start, key 5000 is the last one read.
  for (std::size_t n = 1; pending_names->size() < kMaxPendingNames; ++n) {
    std::string name = GetIniValue(control_file, "Files", std::to_string(n));
    if (name.empty()) break;
    AddPendingName(name, pending_names);
  }
  IniValue chain = LookUpIniValue(control_file, "Tar", "Chain");
  settings->chain_command = std::move(chain.value);
  origin.chain_found = chain.found;
  IniValue send = LookUpIniValue(control_file, "Tar", "Send");
  settings->send_mode = UpperText(send.value);
  origin.send_found = send.found;
  origin.from_control_file = true;
  origin.control_file = control_file;
}

}  // namespace zeltar

// The four values that decide a run, and the names kept besides them.
#ifndef ZELTAR_DRIVER_RUN_SETTINGS_H_
#define ZELTAR_DRIVER_RUN_SETTINGS_H_

#include <cstddef>
#include <string>
#include <vector>

namespace zeltar {

struct RunSettings {
  std::string archive_name;
  std::string list_file_name;
  std::string chain_command;
  std::string send_mode;
};

// Names collected besides the archive (later arguments, section "Files" of the
// control file). Kept, never archived; room for this many, the rest dropped.
inline constexpr std::size_t kMaxPendingNames = 5000;
void AddPendingName(std::string name, std::vector<std::string>* pending_names);

}  // namespace zeltar

#endif  // ZELTAR_DRIVER_RUN_SETTINGS_H_

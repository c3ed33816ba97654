// The four values that decide a run, and the names kept besides them.
#ifndef ZELTAR_DRIVER_RUN_SETTINGS_H_
#define ZELTAR_DRIVER_RUN_SETTINGS_H_

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "config/ini.h"
#include "platform/platform.h"
#include "tar/append.h"

namespace zeltar {

// Where the settings came from: the control file, or the slots of the
// command line that gave them.
struct SettingsOrigin {
  bool from_control_file = false;
  std::string control_file;  // the control file read
  platform::Status control_file_status;  // its open, at the first value read
  // Control-file mode: what each lookup found, so that an empty value says why.
  IniFound archive_found = IniFound::kFileNotRead;
  IniFound list_file_found = IniFound::kFileNotRead;
  IniFound chain_found = IniFound::kFileNotRead;
  IniFound send_found = IniFound::kFileNotRead;
  int archive_slot = 0;      // argument mode: the slot (1..9) that gave the archive name; 0: none
  int list_file_slot = 0;    // argument mode: the slot of the /I option that gave the list file
  // Argument mode: the options that had no effect, by slot (1..9): any letter
  // but I, and an /I that a later one overrode.
  std::vector<int> ignored_option_slots;
  // ZELTAR_SYNC: whether it named the mode, and a value that named none (the
  // mode is then the default), as the code page gives it.
  bool sync_from_environment = false;
  std::string sync_refused;
};

struct RunSettings {
  std::string archive_name;
  std::string list_file_name;
  std::string chain_command;
  std::string send_mode;
  SettingsOrigin origin;
  SyncMode sync = SyncMode::kEntry;  // from ZELTAR_SYNC (ReadSyncSetting)
  // How long an append waits for an archive that another process holds: the
  // program's own policy, the same in every run.
  ShareRetryPolicy share_wait;
};

// Sets `sync` (and its origin) from ZELTAR_SYNC: "entry", "run" or "none" in
// any letter case; unset or empty gives the default (kEntry), and so does any
// other value, which the origin keeps. The one place the variable is read.
void ReadSyncSetting(RunSettings* settings);

// The trace file that ZELTAR_TRACE names, read before any other setting so
// that their steps are traced too; empty: no trace.
std::u16string TraceFileSetting();

// Names collected besides the archive (later arguments, section "Files" of the
// control file). Kept, never archived; room for this many, the rest dropped.
// They lie one after another in blocks that are never moved as they grow,
// each as what it does not share with the name before it: 5000 names of a
// few folders cost little more than their last parts, neither an allocation
// of their own each nor a copy of all of them held beside the old one.
inline constexpr std::size_t kMaxPendingNames = 5000;
struct PendingNames {
  // Every name, one after another: the length of the start it shares with
  // the name before it, the length of the rest and the rest's bytes (the
  // lengths seven bits to a byte, the last byte below 0x80).
  std::deque<char> bytes;
  std::size_t count = 0;
  std::string last;  // the name added last, whole
  std::size_t size() const { return count; }
  bool empty() const { return count == 0; }
  // The name at `n` (from 0, below size()), found by a walk from the first:
  // nothing but the tests and the trace's count reads them.
  std::string operator[](std::size_t n) const;
};
void AddPendingName(std::string_view name, PendingNames* pending_names);

}  // namespace zeltar

#endif  // ZELTAR_DRIVER_RUN_SETTINGS_H_

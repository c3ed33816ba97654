// The program's main routine: one straight pass from start-up to exit code 0.
#ifndef ZELTAR_DRIVER_DRIVER_H_
#define ZELTAR_DRIVER_DRIVER_H_

#include <string>

namespace zeltar {

// The four values that decide a run.
struct RunSettings {
  std::string archive_name;
  std::string list_file_name;
  std::string chain_command;
  std::string send_mode;
};

// Runs the whole program and gives the exit code (always 0).
int RunDriver();

}  // namespace zeltar

#endif  // ZELTAR_DRIVER_DRIVER_H_

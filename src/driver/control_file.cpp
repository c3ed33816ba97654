// Reading the run's settings from TempDir + "ZELTAR.INI".
#include "driver/control_file.h"

#include <string>
#include <utility>

#include "config/ini.h"
#include "config/session.h"
#include "text/conversion.h"
#include "text/strings.h"
#include "text/trace.h"

namespace zeltar {
namespace {

void TraceControlValues(std::string_view control_file, const RunSettings& settings,
                        std::size_t pending_names) {
  const std::string file = " from control file " + QuoteTraceText(control_file);
  const std::string from = file + " [Tar] ";
  TraceEvent("value", "archive " + QuoteTraceText(settings.archive_name) + from + "Archive");
  TraceEvent("value", "list-file " + QuoteTraceText(settings.list_file_name) + from + "FileList");
  // The chain's text may hold credentials: none of it is written, here or
  // later (the command event names only the program that started).
  TraceEvent("value", (settings.chain_command.empty() ? std::string("chain \"\"")
                                                      : std::string("chain (set, not written)")) +
                          from + "Chain");
  TraceEvent("value", "send " + QuoteTraceText(settings.send_mode) + from + "Send (upper-cased)");
  TraceEvent("value", "pending-names " + std::to_string(pending_names) + file +
                          " [Files] 1, 2, ... (kept, not archived)");
}

}  // namespace

std::string ControlFileName() { return Session().temp_dir + "ZELTAR.INI"; }

void ReadControlFile(RunSettings* settings, std::vector<std::string>* pending_names) {
  ReadControlFileAt(ControlFileName(), settings, pending_names);
}

void ReadControlFileAt(std::string_view control_file, RunSettings* settings,
                       std::vector<std::string>* pending_names) {
  if (TraceEnabled()) {
    const std::string why = ProbeOpenFailure(control_file);
    TraceEvent("control", QuoteTraceText(control_file) +
                              (why.empty() ? " found" : " not opened: " + why + " (values empty)"));
  }
  settings->archive_name = GetIniValue(control_file, "Tar", "Archive");
  settings->list_file_name = GetIniValue(control_file, "Tar", "FileList");
  // With the list empty at the start, key 5000 is the last one read.
  for (std::size_t n = 1; pending_names->size() < kMaxPendingNames; ++n) {
    std::string name = GetIniValue(control_file, "Files", std::to_string(n));
    if (name.empty()) break;
    AddPendingName(std::move(name), pending_names);
  }
  settings->chain_command = GetIniValue(control_file, "Tar", "Chain");
  settings->send_mode = UpperText(GetIniValue(control_file, "Tar", "Send"));
  if (TraceEnabled()) TraceControlValues(control_file, *settings, pending_names->size());
}

}  // namespace zeltar

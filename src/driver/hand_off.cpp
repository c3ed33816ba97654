// Starting the send program and the chain command after archiving.
#include "driver/hand_off.h"

#include "config/session.h"
#include "platform/platform.h"
#include "text/conversion.h"
#include "trace/events.h"

namespace zeltar {
namespace {

// What a started command gave: whether it started, its exit code and the
// program the system started.
struct CommandResult {
  platform::Status status;
  std::uint32_t exit_code = 0;
  std::u16string program;
};

CommandResult StartAndWait(std::u16string_view command) {
  CommandResult result;
  result.status =
      platform::RunProcess(command.substr(0, kMaxCommandUnits), &result.exit_code, &result.program);
  return result;
}

}  // namespace

std::u16string BuildSendCommand(std::string_view send_mode) {
  const SessionContext& session = Session();
  return BuildSendCommand(send_mode, GetEnvWide("COMSPEC"), session.root_dir, session.temp_dir);
}

std::u16string BuildSendCommand(std::string_view send_mode, std::u16string_view comspec,
                                std::string_view root_dir, std::string_view temp_dir) {
  std::u16string_view program;
  if (send_mode == "HTTP") {
    program = u"ZELHTTP ";
  } else if (send_mode == "FTP") {
    program = u"ZELFTP ";
  } else {
    return {};
  }
  std::u16string command(comspec);
  command += u" /C QLAUNCH /M ";
  command += BytesToWide(root_dir);
  command += program;
  command += BytesToWide(temp_dir);
  return command;
}

std::string_view UnsafeSendDirectory(std::string_view root_dir, std::string_view temp_dir) {
  if (!platform::SafeForCommandInterpreter(BytesToWide(root_dir))) return "root-dir";
  if (!platform::SafeForCommandInterpreter(BytesToWide(temp_dir))) return "temp-dir";
  return {};
}

// The chain's text may hold credentials, and a malformed one (a leading blank,
// an unbalanced quote) has no program name that could be told from its
// arguments: the trace names only the program the system actually started.
void RunHandOff(std::string_view send_mode, std::string_view chain_command) {
  const std::u16string send_command = BuildSendCommand(send_mode);
  const SessionContext& session = Session();
  const std::string_view unsafe = UnsafeSendDirectory(session.root_dir, session.temp_dir);
  if (send_command.empty()) {
    TraceSendNone(send_mode);
  } else if (!unsafe.empty()) {
    TraceSendRefused(send_command.substr(0, kMaxCommandUnits), unsafe);
  } else {
    const std::u16string started = send_command.substr(0, kMaxCommandUnits);
    TraceSendStarting(started);
    const CommandResult result = StartAndWait(started);
    TraceSendEnded(started, result.status, result.exit_code);
  }
  if (chain_command.empty()) {
    TraceChainNone();
  } else {
    TraceChainStarting();
    const CommandResult result = StartAndWait(BytesToWide(chain_command));
    TraceChainEnded(result.status, result.program, result.exit_code);
  }
}

}  // namespace zeltar

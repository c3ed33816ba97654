// Starting the send program and the chain command after archiving.
#include "driver/hand_off.h"

#include "config/session.h"
#include "platform/platform.h"
#include "text/conversion.h"
#include "text/trace.h"

namespace zeltar {
namespace {

platform::Status StartAndWait(std::u16string_view command, std::uint32_t* exit_code) {
  return platform::RunProcess(command.substr(0, kMaxCommandUnits), exit_code);
}

// RunCommand with a trace line before the start and one after the end: the
// send command in full.
void RunTracedSend(const std::string& label, std::u16string_view command) {
  TraceEvent("command", label + " starting");
  std::uint32_t exit_code = 0;
  const platform::Status status = StartAndWait(command, &exit_code);
  TraceEvent("command", label + (status.ok() ? " ended with exit code " + std::to_string(exit_code)
                                             : " not started: " + DescribeTraceStatus(status)));
}

// The chain's text may hold credentials, and a malformed one (a leading blank,
// an unbalanced quote) has no program name that could be told from its
// arguments: the trace names only the program the system actually started.
void RunTracedChain(std::u16string_view command) {
  TraceEvent("command", "chain starting (its text is not written)");
  std::uint32_t exit_code = 0;
  std::u16string program;
  const platform::Status status =
      platform::RunProcess(command.substr(0, kMaxCommandUnits), &exit_code, &program);
  TraceEvent("command", status.ok() ? "chain program " + QuoteTraceText(WideToBytes(program)) +
                                          " ended with exit code " + std::to_string(exit_code)
                                    : std::string("chain not started"));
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

std::uint32_t RunCommand(std::u16string_view command) {
  std::uint32_t exit_code = 0;
  if (!StartAndWait(command, &exit_code).ok()) return 0;
  return exit_code;
}

void RunHandOff(std::string_view send_mode, std::string_view chain_command) {
  const std::u16string send_command = BuildSendCommand(send_mode);
  if (TraceEnabled()) {
    if (send_command.empty()) {
      TraceEvent("command", "send none (send mode " + QuoteTraceText(send_mode) +
                                " is neither \"HTTP\" nor \"FTP\")");
    } else {
      const std::u16string started = send_command.substr(0, kMaxCommandUnits);
      RunTracedSend("send " + QuoteTraceText(WideToBytes(started)), started);
    }
    if (chain_command.empty()) {
      TraceEvent("command", "chain none (chain command empty)");
    } else {
      RunTracedChain(BytesToWide(chain_command));
    }
    return;
  }
  if (!send_command.empty()) RunCommand(send_command);
  if (!chain_command.empty()) RunCommand(BytesToWide(chain_command));
}

}  // namespace zeltar

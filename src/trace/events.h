// The trace's lines for each step of a run, formatted from what the step
// decided (the driver's own, from the arguments to the settings, are in
// driver/run_events.h): the session, the control file, the list file, every
// entry's outcome, the waits while another process holds the archive, the
// commands started. Nothing here decides anything; each does nothing, and
// builds no text, while the trace is off.
#ifndef ZELTAR_TRACE_EVENTS_H_
#define ZELTAR_TRACE_EVENTS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/ini.h"
#include "config/session.h"
#include "platform/platform.h"
#include "tar/append.h"
#include "text/text_file.h"

namespace zeltar {

// "session" and "code-pages": the session's temp and root dirs with where they
// came from; the ANSI and OEM code pages with where each came from.
void TraceSession(const SessionContext& session);

// "control": the control file found (with its byte-order mark, if any, or
// the lines of a file without one read as UTF-8), or not opened and why.
void TraceControlFile(std::string_view control_file, platform::Status status);

// Why an INI lookup gave empty text: "no such section", "no such key", "the
// value is empty", ...; empty for a value that was found.
std::string_view DescribeEmptyValue(IniFound found);

// "list": no list file, or its open, its failure, its end after `lines` lines.
void TraceNoListFile();
// A list with a byte-order mark says which.
void TraceListOpened(std::string_view list_file_name, TextEncoding encoding);
void TraceListNotOpened(std::string_view list_file_name, platform::Status status);
void TraceListEnded(std::string_view list_file_name, std::int64_t lines);

// "entry": the outcome of list line `line` (0: not from the list loop), or
// a line given up before it could be appended.
void TraceEntry(std::int64_t line, std::string_view archive_name, const EntryOutcome& outcome);
void TraceLineGivenUp(std::int64_t line);
// TraceEntry when the line's text cannot get its memory: the outcome without
// the names, so that no entry goes untraced. Builds no heap text.
void TraceEntryWithoutNames(std::int64_t line, const EntryOutcome& outcome);
// A line of a list with a mark that holds a character the code page lacks.
void TraceLineNotInCodePage(std::int64_t line);
// "list": a line of a list without a mark read as UTF-8 (valid UTF-8 under a
// single-byte code page) and converted to the code page.
void TraceLineReadAsUtf8(std::int64_t line);

// "retry": a wait for an archive that another process holds, as it begins and
// as it ends.
void TraceShareWait(const ShareWait& wait);

// "flush": the archive flushed to the disk before the hand-off, or why not.
void TraceFlush(std::string_view archive_name, platform::Status status);

// "command": the send command (none, starting, ended), the chain (none,
// starting, ended with the program the system started, or not started and the
// system's reason). No text of the chain is ever written but the program that
// started.
void TraceSendNone(std::string_view send_mode);
void TraceSendStarting(std::u16string_view command);
void TraceSendRefused(std::u16string_view command, std::string_view directory);
void TraceSendEnded(std::u16string_view command, platform::Status status, std::uint32_t exit_code);
void TraceChainNone();
void TraceChainStarting();
void TraceChainEnded(platform::Status status, std::u16string_view program, std::uint32_t exit_code);

// "memory": a step of the run given up for want of memory.
void TraceStepGivenUp(std::string_view step);

// The text of a wait's line: the refusal and the limit when it begins; the
// attempts, the time waited and how it ended when it is over.
std::string DescribeShareWait(const ShareWait& wait);

// The text an entry's outcome gives after its place: "written", "written
// empty (source not opened: ERROR)" or "not written: WHY".
std::string DescribeEntryOutcome(const EntryOutcome& outcome);

}  // namespace zeltar

#endif  // ZELTAR_TRACE_EVENTS_H_

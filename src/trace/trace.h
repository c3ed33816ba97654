// The opt-in trace: one plain-text line per step of a run, appended to the
// file that the environment variable ZELTAR_TRACE names (the driver reads it).
//
// Contract: StartTrace(name) opens the file once; when the name is empty, or
// the file cannot be opened, the trace stays off and nothing else happens:
// no further file operation. A trace that fails to write
// is switched off silently. Nothing is ever written to the console. The lines
// are formatted from what each step of the run decided (trace/events.h); the
// callers ask the inline TraceEnabled() first, so that a run without the trace
// builds no trace text at all.
//
// Line format (one event per line, ended as the system ends text lines: CR LF
// on Windows, LF elsewhere):
//
//   YYYY-MM-DD HH:MM:SS.mmm EVENT DETAILS
//
// local time with milliseconds (the clock of the entries' time stamps), then
// one word naming the event, then its details. Byte text taken from files,
// arguments or the environment is written between double quotes as it
// stands, except that `"` and `\` are written \" and \\, and bytes below
// 0x20 and 0x7F \r, \n, \t or \xNN, so that every line reads one way and one
// event stays one line.
//
// Each event's line is formatted in one function, whose comment opens with the
// event's word: "start" and "end" here (StartTrace, EndTrace), the driver's
// own steps in driver/run_events.h, every other step in trace/events.h. The
// manual page's DIAGNOSTICS section shows a whole trace.
#ifndef ZELTAR_TRACE_TRACE_H_
#define ZELTAR_TRACE_TRACE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace zeltar {

namespace trace_internal {
inline bool enabled = false;  // set only by StartTrace, cleared when a write fails
}  // namespace trace_internal

inline bool TraceEnabled() { return trace_internal::enabled; }

// "start", with the version and the platform backend: opens the trace file
// `file_name` (created when missing, appended to, shared for reading and
// writing); an empty name or anything but a disk file leaves the trace off. A
// call while the trace is on does nothing.
void StartTrace(std::u16string_view file_name);

// Appends one line: time stamp, `event`, a blank and `details` (escaped).
// Does nothing while the trace is off.
void TraceEvent(std::string_view event, std::string_view details);

// TraceEvent for a run out of memory: `details` (plain text, not escaped)
// formatted on the stack, so that the line gets written when no text can be
// built. Does nothing while the trace is off; a line longer than 500 bytes is
// lost.
void TraceEventWithoutMemory(const char* event, const char* details);

// The lines are held in memory from StartTrace on, so that nothing reaches
// the trace file before the run knows the files it reads and writes.
// SettleTrace then writes them, and every later line, to the trace file,
// unless that file is one of them (the same file as one of `names` opens, or
// as one in `opened`): it is then closed unwritten and the trace goes off, so
// that turning the trace on never changes an input or the archive. Call it
// once the last INI file has been read and before the list file is opened;
// EndTrace settles a trace that nothing settled. The trace's own handle
// never counts as one of the run's (MarkRecordOnlyHandle): a source that is
// the trace file is read as any other.
void SettleTrace(const std::vector<std::u16string>& names,
                 const std::vector<platform::FileStamp>& opened);

// "end", with the exit code: writes the end line and closes the trace file;
// a later StartTrace may open one again.
void EndTrace(int exit_code);

// Pure helpers, exposed for the tests.

// `text` with `"` and `\` written as \" and \\, and bytes below 0x20 and 0x7F
// as \r, \n, \t or \xNN: quoted, it reads back one way only. The second
// byte of a double-byte character stays as it is, "\" or not.
std::string EscapeTraceText(std::string_view text);

// Appends `text` to `*out` with only the bytes below 0x20 and 0x7F escaped, as
// above: what a line's details get, so that one event stays one line.
void AppendControlEscaped(std::string_view text, std::string* out);

// "\"" + EscapeTraceText(text) + "\"".
std::string QuoteTraceText(std::string_view text);

// The system's text for a failure: "ERROR-KIND: native text (native code)".
std::string DescribeTraceStatus(platform::Status status);

struct TraceTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
};

// "YYYY-MM-DD HH:MM:SS.mmm".
std::string FormatTraceStamp(const TraceTime& time);

// The local wall clock now, to the millisecond: the entries' clock.
TraceTime CurrentTraceTime();

}  // namespace zeltar

#endif  // ZELTAR_TRACE_TRACE_H_

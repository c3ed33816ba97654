// The opt-in trace: one plain-text line per step of a run, appended to the
// file that the environment variable ZELTAR_TRACE names.
//
// Contract: StartTrace() looks up ZELTAR_TRACE once; when it is unset or empty,
// or the file cannot be opened, the trace stays off and nothing else happens:
// no file operation, no further environment read. A trace that fails to write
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
// event stays one line. Events:
//
//   start      the trace file is open; the version and the platform backend
//   session    the session's temp dir (where the control file is) with where
//              it came from (ZELTMP, Sessio.ini [Terminal] Dir, TERM or
//              nothing), the root dir (ZELROOT)
//   code-pages the ANSI and OEM code page numbers, each from the locale or
//              from ZELTAR_ANSI_CP / ZELTAR_OEM_CP, or from the locale with
//              the override that was refused
//   arguments  the split command line: count, then each "slot"
//   mode       "arguments (N arguments)", or "control-file" with why:
//              "(no arguments)" or "("/NOBACK" alone)"
//   option     "OPTION" in slot N ignored: an option with no effect (any
//              letter but I, or an /I that a later one overrides)
//   control    the control file's name: found, or not opened: ERROR
//   value      NAME "TEXT" from SOURCE, NAME one of archive, list-file,
//              chain, send; SOURCE "command line slot N", "option /I in slot
//              N", "control file "FILE" [Tar] KEY" or "nothing". Of the chain
//              nothing but "chain (set, not written)". Also "pending-names
//              N": names kept but never archived.
//   list       "NAME" opened [(UTF-8|UTF-16 LE|UTF-16 BE byte-order mark)],
//              not opened: ERROR, or ended after N lines; none when the
//              list-file name is empty
//   entry      [line N] archive "ARCHIVE" local "PATH" name "NAME" [offset
//              H size S], then the outcome: "written", "written empty
//              (source not opened: ERROR)", "written empty (source missing:
//              created empty)" or "not written: WHY" (archive
//              not opened, empty entry name, not a tar archive (bad
//              checksum at offset X), truncated archive (the entry at offset
//              X runs past the end of the file at N), a read or write
//              failure, each with the system's error text; out of memory;
//              the line holds a NUL byte); "written" may add "(source read
//              while another process writes it)" and "(its own FIELDS over a
//              global header's)"; or "line N given up: out of memory for the
//              line" or ": a character code page N cannot hold"
//   retry      archive "ARCHIVE" held by another process (ERROR), waiting up
//              to L ms; then, when the wait is over, "opened", "still held"
//              (given up at the limit) or "wait ended" (another failure),
//              each after N attempts and M ms
//   command    send "FULL COMMAND": starting, then ended with exit code N or
//              not started: ERROR; or not started because its root-dir or
//              temp-dir holds what the command interpreter takes as syntax; "chain starting (its text is not
//              written)", then "chain program "FILE" ended with exit code N"
//              with the file the system started, or "chain not started"; or
//              none (why). No other text of the chain is ever written.
//   memory     a step of the run (settings, list, hand-off) given up: out of
//              memory
//   end        exit code 0
//
// ERROR is the failure's kind ("not found", "sharing violation", ...), then
// the system's text and native code.
#ifndef ZELTAR_TRACE_TRACE_H_
#define ZELTAR_TRACE_TRACE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace zeltar {

namespace trace_internal {
inline bool enabled = false;  // set only by StartTrace, cleared when a write fails
}  // namespace trace_internal

inline bool TraceEnabled() { return trace_internal::enabled; }

// Reads ZELTAR_TRACE and opens the trace file (created when missing, appended
// to, shared for reading and writing); anything but a disk file leaves the
// trace off. Later calls do nothing.
void StartTrace();

// Tests only: closes the trace file and forgets the start, so that the next
// StartTrace() reads ZELTAR_TRACE again.
void ResetTraceForTests();

// Appends one line: time stamp, `event`, a blank and `details` (escaped).
// Does nothing while the trace is off.
void TraceEvent(std::string_view event, std::string_view details);

// TraceEvent for a run out of memory: `details` (plain text, not escaped)
// formatted on the stack, so that the line gets written when no text can be
// built. Does nothing while the trace is off; a line longer than 500 bytes is
// lost.
void TraceEventWithoutMemory(const char* event, const char* details);

// Writes the end line and closes the trace file.
void EndTrace(int exit_code);

// Pure helpers, exposed for the tests.

// `text` with `"` and `\` written as \" and \\, and bytes below 0x20 and 0x7F
// as \r, \n, \t or \xNN: quoted, it reads back one way only.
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

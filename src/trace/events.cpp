// The trace's lines for each step of a run, from what the step decided.
#include "trace/events.h"

#include <cstdio>
#include <utility>

#include "tar/header.h"
#include "text/conversion.h"
#include "trace/scan_failure.h"
#include "trace/trace.h"

namespace zeltar {
namespace {

std::string FailureText(const EntryOutcome& outcome) {
  const std::string status = DescribeTraceStatus(outcome.status);
  switch (outcome.failure) {
    case EntryFailure::kNone:
      return {};
    case EntryFailure::kEmptyName:
      return "empty entry name";
    case EntryFailure::kNulInLine:
      return "the line holds a NUL byte";
    case EntryFailure::kNoArchiveName:
      return "the archive name is empty";
    case EntryFailure::kArchiveNotOpened:
      return "archive not opened: " + status;
    case EntryFailure::kScan:
      return DescribeScanFailure(outcome.scan);
    case EntryFailure::kSourceLength:
      return "length of the source unknown: " + status;
    case EntryFailure::kSourceRead:
      return "read failure of the source: " + status;
    case EntryFailure::kWrite:
      return "write failure: " + status;
    case EntryFailure::kFlush:
      return (outcome.flush_point == FlushPoint::kOverLeftover
                  ? "flush failure after the zero block over headers that no entry followed: "
                  : "flush failure before the header: ") +
             status;
    case EntryFailure::kNoCopyBuffer:
      return "no memory for the copy buffer";
    case EntryFailure::kOutOfMemory:
      return "out of memory";
  }
  return "not written";
}

// " (UTF-8 byte-order mark)" and the like; nothing for a file without a mark.
std::string MarkText(TextEncoding encoding) {
  // The text starts with its own blank and is empty for kBytes, so callers append it straight
  // after "found" or "opened" without a test of their own.
  if (encoding == TextEncoding::kBytes) return {};
  return " (" + std::string(TextEncodingName(encoding)) + " byte-order mark)";
}

// " (lines 2, 5 read as UTF-8 without a byte-order mark)": the lines of a
// file without a mark that the UTF-8 exception converted; nothing for none.
std::string Utf8LinesText(TextFile* file) {
  std::string lines;
  for (std::int64_t number = 1; !AtEndOfText(file); ++number) {
    ReadTextLine(file);
    if (file->line_encoding != TextEncoding::kUtf8) continue;
    lines += (lines.empty() ? "" : ", ") + std::to_string(number);
  }
  if (lines.empty()) return {};
  return " (line" + std::string(lines.find(',') == std::string::npos ? " " : "s ") + lines +
         " read as UTF-8 without a byte-order mark)";
}

const char* TempDirSourceText(TempDirSource source) {
  switch (source) {
    case TempDirSource::kZeltmp:
      return "ZELTMP";
    case TempDirSource::kSessionFile:
      return "Sessio.ini [Terminal] Dir";
    case TempDirSource::kTerm:
      return "TERM";
    // Leaves the switch for the text below, which names all the places that were tried; a value
    // outside the enumerators ends there too.
    case TempDirSource::kNone:
      break;
  }
  return "nothing (ZELTMP, Sessio.ini [Terminal] Dir and TERM empty)";
}

// "OEM 437 from the locale", "OEM 850 from ZELTAR_OEM_CP", or "OEM 437 from
// the locale (ZELTAR_OEM_CP "500" refused)".
std::string CodePageText(const char* which, platform::CodePage code_page) {
  // The number printed is that of the code page in use, never the refused one: with a refused
  // "500" the line still says OEM 437. The refused value is quoted because it is free text from
  // the environment.
  const platform::CodePageOrigin origin = platform::DescribeCodePageOrigin(code_page);
  std::string text =
      std::string(which) + " " + std::to_string(platform::CodePageNumber(code_page)) + " from ";
  if (origin.variable.empty()) return text + "the locale";
  if (!origin.refused) return text + origin.variable;
  return text + "the locale (" + origin.variable + " " + QuoteTraceText(origin.value) +
         " refused: no code page that keeps ASCII and can be loaded)";
}

}  // namespace

std::string_view DescribeEmptyValue(IniFound found) {
  switch (found) {
    case IniFound::kValue:
      return {};
    case IniFound::kEmptyValue:
      return "the value is empty";
    case IniFound::kNotInCodePage:
      return "the value holds a character the code page cannot hold";
    case IniFound::kNoKey:
      return "no such key";
    case IniFound::kNoSection:
      return "no such section";
    case IniFound::kFileNotRead:
      return "the file was not read";
  }
  return {};
}

void TraceControlFile(std::string_view control_file, platform::Status status) {
  std::string mark;
  if (status.ok()) {
    TextFile file;
    if (OpenTextFile(control_file, TextSharing::kShareReadWrite, &file)) {
      AtEndOfText(&file);  // finds a byte-order mark
      mark = MarkText(file.encoding);
      if (file.encoding == TextEncoding::kBytes) mark = Utf8LinesText(&file);
    }
    CloseFile(&file);
  }
  TraceEvent("control",
             QuoteTraceText(control_file) +
                 (status.ok() ? " found" + mark
                              : " not opened: " + DescribeTraceStatus(status) + " (values empty)"));
}

void TraceSession(const SessionContext& session) {
  if (!TraceEnabled()) return;
  TraceEvent("session", "temp-dir " + QuoteTraceText(session.temp_dir) + " from " +
                            TempDirSourceText(session.temp_dir_source) + ", root-dir " +
                            QuoteTraceText(session.root_dir) + " from ZELROOT");
  TraceEvent("code-pages", CodePageText("ANSI", platform::CodePage::kAnsi) + ", " +
                               CodePageText("OEM", platform::CodePage::kOem));
}

void TraceNoListFile() {
  if (!TraceEnabled()) return;
  TraceEvent("list", "none: the list-file name is empty");
}

void TraceListOpened(std::string_view list_file_name, TextEncoding encoding) {
  if (!TraceEnabled()) return;
  TraceEvent("list", QuoteTraceText(list_file_name) + " opened" + MarkText(encoding));
}

void TraceListNotOpened(std::string_view list_file_name, platform::Status status) {
  if (!TraceEnabled()) return;
  TraceEvent("list",
             QuoteTraceText(list_file_name) + " not opened: " + DescribeTraceStatus(status));
}

void TraceListEnded(std::string_view list_file_name, std::int64_t lines) {
  if (!TraceEnabled()) return;
  TraceEvent("list", QuoteTraceText(list_file_name) + " ended after " + std::to_string(lines) +
                         (lines == 1 ? " line and closed" : " lines and closed"));
}

std::string DescribeEntryOutcome(const EntryOutcome& outcome) {
  // A missing source is created empty as designed; that is told apart from a
  // source that could not be opened and from a real empty file.
  const std::string source_note =
      outcome.source_not_opened
          ? "source not opened: " + DescribeTraceStatus(*outcome.source_not_opened)
      : outcome.source_created ? std::string("source missing: created empty")
                               : std::string();
  if (!outcome.written()) {
    std::string text = "not written: " + FailureText(outcome);
    if (!source_note.empty()) text += "; " + source_note;
    return text;
  }
  if (!source_note.empty()) return "written empty (" + source_note + ")";
  std::string text = "written";
  if (outcome.source_being_written) text += " (source read while another process writes it)";
  if (outcome.global_fields != 0) {
    text += " (its own";
    for (const PaxFieldKey& known : kPaxFieldKeys) {
      if ((outcome.global_fields & known.field) != 0) {
        text += ' ';
        text += known.key;
      }
    }
    text += " over a global header's)";
  }
  return text;
}

void TraceEntry(std::int64_t line, std::string_view archive_name, const EntryOutcome& outcome) {
  if (!TraceEnabled()) return;
  // Built in one string, each name appended once: names may be long.
  std::string text = line > 0 ? "line " + std::to_string(line) + " " : std::string();
  text.reserve(text.size() + archive_name.size() + outcome.local_path().size() +
               outcome.entry_name().size() + 256);
  text += "archive ";
  text += QuoteTraceText(archive_name);
  text += " local \"";
  text += EscapeTraceText(outcome.local_path());
  text += "\" name \"";
  text += EscapeTraceText(outcome.entry_name());
  text += '"';
  if (outcome.placed) {
    text += " offset " + std::to_string(outcome.offset) + " size " + std::to_string(outcome.size);
  }
  text += ' ';
  text += DescribeEntryOutcome(outcome);
  TraceEvent("entry", text);
}

void TraceLineGivenUp(std::int64_t line) {
  if (!TraceEnabled()) return;
  // The line could not get its memory; its trace line must not need any.
  char details[96];
  std::snprintf(details, sizeof details, "line %lld given up: out of memory for the line",
                static_cast<long long>(line));
  TraceEventWithoutMemory("entry", details);
}

void TraceEntryWithoutNames(std::int64_t line, const EntryOutcome& outcome) {
  if (!TraceEnabled()) return;
  // Failure is tested first, because an entry that was not written may also have a missing or
  // unopened source. The reason is left out: DescribeEntryOutcome would build strings, which need
  // the memory that has run out.
  const char* result = !outcome.written()                                    ? "not written"
                       : outcome.source_not_opened || outcome.source_created ? "written empty"
                                                                             : "written";
  // The longest text, with three numbers of 20 characters and "written empty", is 127 bytes, so
  // nothing gets cut off.
  char details[160];
  if (outcome.placed) {
    std::snprintf(details, sizeof details,
                  "line %lld (names not traced: out of memory) offset %lld size %lld %s",
                  static_cast<long long>(line), static_cast<long long>(outcome.offset),
                  static_cast<long long>(outcome.size), result);
  } else {
    std::snprintf(details, sizeof details, "line %lld (names not traced: out of memory) %s",
                  static_cast<long long>(line), result);
  }
  TraceEventWithoutMemory("entry", details);
}

void TraceFlush(std::string_view archive_name, platform::Status status) {
  if (!TraceEnabled()) return;
  TraceEvent("flush",
             "archive " + QuoteTraceText(archive_name) +
                 (status.ok() ? " flushed" : " not flushed: " + DescribeTraceStatus(status)));
}

void TraceLineNotInCodePage(std::int64_t line) {
  if (!TraceEnabled()) return;
  TraceEvent("entry", "line " + std::to_string(line) + " given up: a character code page " +
                          std::to_string(platform::CodePageNumber(ConversionCodePage())) +
                          " cannot hold");
}

void TraceLineReadAsUtf8(std::int64_t line) {
  if (!TraceEnabled()) return;
  TraceEvent("list", "line " + std::to_string(line) +
                         " read as UTF-8 (valid UTF-8 without a byte-order mark), converted to "
                         "code page " +
                         std::to_string(platform::CodePageNumber(ConversionCodePage())));
}

std::string DescribeShareWait(const ShareWait& wait) {
  std::string text = "archive " + QuoteTraceText(wait.archive_name) + " ";
  if (!wait.over) {
    return text + "held by another process (" + DescribeTraceStatus(wait.status) +
           "), waiting up to " + std::to_string(wait.limit_ms) + " ms";
  }
  const std::string spent = " after " + std::to_string(wait.attempts) +
                            (wait.attempts == 1 ? " attempt and " : " attempts and ") +
                            std::to_string(wait.waited_ms) + " ms";
  if (wait.status.ok()) return text + "opened" + spent;
  if (wait.status.error == platform::Error::kSharingViolation) {
    return text + "still held" + spent + ", given up (" + DescribeTraceStatus(wait.status) + ")";
  }
  return text + "wait ended" + spent + ": " + DescribeTraceStatus(wait.status);
}

void TraceShareWait(const ShareWait& wait) {
  if (!TraceEnabled()) return;
  TraceEvent("retry", DescribeShareWait(wait));
}

void TraceSendNone(std::string_view send_mode) {
  if (!TraceEnabled()) return;
  TraceEvent("command", "send none (send mode " + QuoteTraceText(send_mode) +
                            " is neither \"HTTP\" nor \"FTP\")");
}

void TraceSendStarting(std::u16string_view command) {
  if (!TraceEnabled()) return;
  TraceEvent("command", "send " + QuoteTraceText(WideToBytes(command)) + " starting");
}

void TraceSendRefused(std::u16string_view command, std::string_view directory) {
  if (!TraceEnabled()) return;
  // `directory` goes into the sentence "its ... holds" without quotes, unlike the command before
  // it.
  TraceEvent("command", "send " + QuoteTraceText(WideToBytes(command)) + " not started: its " +
                            std::string(directory) +
                            " holds & | < > ^ % \" or a control character, which the command "
                            "interpreter would take as syntax");
}

// `exit_code` is read only when `status` is ok; a command that did not start gives the system's
// error instead.
void TraceSendEnded(std::u16string_view command, platform::Status status, std::uint32_t exit_code) {
  if (!TraceEnabled()) return;
  TraceEvent("command", "send " + QuoteTraceText(WideToBytes(command)) +
                            (status.ok() ? " ended with exit code " + std::to_string(exit_code)
                                         : " not started: " + DescribeTraceStatus(status)));
}

void TraceChainNone() {
  if (!TraceEnabled()) return;
  TraceEvent("command", "chain none (chain command empty)");
}

// Takes no argument, so the text of the chain command cannot reach the trace from here.
void TraceChainStarting() {
  if (!TraceEnabled()) return;
  TraceEvent("command", "chain starting (its text is not written)");
}

void TraceChainEnded(platform::Status status, std::u16string_view program,
                     std::uint32_t exit_code) {
  if (!TraceEnabled()) return;
  TraceEvent("command", status.ok() ? "chain program " + QuoteTraceText(WideToBytes(program)) +
                                          " ended with exit code " + std::to_string(exit_code)
                                    : "chain not started: " + DescribeTraceStatus(status));
}

void TraceStepGivenUp(std::string_view step) {
  if (!TraceEnabled()) return;
  TraceEvent("memory", std::string(step) + " given up: out of memory");
}

}  // namespace zeltar

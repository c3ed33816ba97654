// Loading of the session context from the environment and the suite's INI files.
#include "config/session.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "config/digit_pairs.h"
#include "config/ini.h"
#include "config/letters.h"
#include "platform/platform.h"
#include "text/characters.h"
#include "text/conversion.h"
#include "text/number.h"
#include "text/strings.h"

namespace zeltar {
namespace {

constexpr std::string_view kDefaultColours = "15000700000700070007";

// Directory prefixes end in a separator unless empty or ending in ":", "\"
// or the system's own separator already ("/" on POSIX, which gets it too).
// The last character counts, not the last byte: in code page 932 the kanji
// for "table" ends in the byte of "\" and still gets its separator.
std::string WithSeparator(std::string text) {
  const char separator = platform::PrefixSeparator();
  if (!text.empty() && text.back() != ':' && !EndsWithCharacter(text, '\\') &&
      !EndsWithCharacter(text, separator)) {
    text += separator;
  }
  return text;
}

// A 3-byte field: the first three bytes, blank-padded.
std::string FitThreeBytes(std::string_view text) {
  std::string field(text.substr(0, 3));
  field.resize(3, ' ');
  return field;
}

// The number, rounded half to even, kept as its low 16 bits taken as signed.
std::int16_t ReadLow16(std::string_view text) {
  std::int64_t rounded = RoundHalfEven(ParseNumber(text));
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(rounded & 0xFFFF));
}

// The number, rounded half to even; anything outside the 16-bit range is -32768.
std::int16_t ReadInt16OrMin(std::string_view text) {
  std::int64_t rounded = RoundHalfEven(ParseNumber(text));
  if (rounded < INT16_MIN || rounded > INT16_MAX) return INT16_MIN;
  return static_cast<std::int16_t>(rounded);
}

bool HasEnv(std::string_view name) { return !GetEnvText(name).empty(); }

}  // namespace

void LoadSessionContextInto(SessionContext* context) {
  SessionContext& s = *context;
  s = SessionContext{};  // colour table zeroed, letters empty

  // Environment values below are converted with the OEM code page.
  SelectOemCodePage();

  s.root_dir = GetEnvText("ZELROOT");
  s.exe_dir = GetEnvText("ZELEXE");
  s.temp_dir = WithSeparator(GetEnvText("ZELTMP"));

  // Read before the fallback to the terminal directory: without ZELTMP the
  // session file comes from the current directory.
  const std::string session_file = s.temp_dir + "Sessio.ini";
  s.titol = " " + GetIniValue(session_file, "Menu", "Titol") + " ";
  s.nom_menu = GetIniValue(session_file, "Menu", "NomMenu");
  s.menu = GetIniValue(session_file, "Menu", "Menu");
  s.chn_menu = GetIniValue(session_file, "Menu", "ChnMenu");
  s.operador = GetIniValue(session_file, "Menu", "Operador");
  s.zel_tip_oper = ReadInt16OrMin(GetIniValue(session_file, "Menu", "ZelTipOper"));

  std::string terminal = GetIniValue(session_file, "Terminal", "Dir");
  const bool terminal_from_file = !terminal.empty();
  if (terminal.empty()) terminal = GetEnvText("TERM");
  s.terminal_dir = WithSeparator(terminal);
  if (!s.temp_dir.empty()) {
    s.temp_dir_source = TempDirSource::kZeltmp;
  } else if (!s.terminal_dir.empty()) {
    s.temp_dir = s.terminal_dir;
    s.temp_dir_source = terminal_from_file ? TempDirSource::kSessionFile : TempDirSource::kTerm;
  }

  ApplyLetterSetting("a,E", &s);

  const std::string terminal_file = s.temp_dir + "QuilTerm.ini";
  const std::int16_t selection = ReadLow16(GetIniValue(terminal_file, "Pantalla", "Seleccio"));
  const std::string colour_key = "Col" + TrimLeft(FormatNumber(selection));
  std::string colours = GetIniValue(terminal_file, "Pantalla", colour_key);
  if (colours.empty()) colours = kDefaultColours;
  for (int row = 0; row < 5; ++row) {
    for (int column = 0; column < 2; ++column) {
      // Two digits a colour, two colours a row; a short value leaves the rest 0.
      const std::size_t at = 4 * row + 2 * column;
      s.colour_table[row][column] =
          ReadLow16(at < colours.size() ? std::string_view(colours).substr(at, 2) : "");
    }
  }

  s.data = PackDigitPairs(GetIniValue(terminal_file, "Sistema", "Data"));
  s.sortida = GetIniValue(terminal_file, "Sistema", "Sortida");
  s.idioma = FitThreeBytes(GetIniValue(terminal_file, "Sistema", "Idioma"));
  if (TrimRight(s.idioma).empty()) {
    // The root directory is used as given: no separator is put in between.
    s.idioma = FitThreeBytes(GetIniValue(s.root_dir + "Quil.ini", "Usuari", "Idioma"));
  }

  if (HasEnv("HTTP_USER_AGENT") || HasEnv("HTTP_ACCEPT")) {
    s.environment_kind = "CGI";
  } else if (HasEnv("WINDIR") || HasEnv("SYSTEMROOT")) {
    s.environment_kind = "WIN";
  } else {
    s.environment_kind = "DOS";
  }
}

namespace {
SessionContext& ProcessSession() {
  static SessionContext session;
  return session;
}
}  // namespace

void LoadSessionContext() {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  LoadSessionContextInto(&ProcessSession());
}

const SessionContext& Session() { return ProcessSession(); }

}  // namespace zeltar

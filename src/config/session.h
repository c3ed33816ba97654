// The suite's session context, loaded once at start-up and read-only afterwards.
#ifndef ZELTAR_CONFIG_SESSION_H_
#define ZELTAR_CONFIG_SESSION_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace zeltar {

// Where TempDir came from: ZELTMP, else the terminal directory of Sessio.ini
// ([Terminal] Dir) or of TERM; kNone when all of them are empty.
enum class TempDirSource { kNone, kZeltmp, kSessionFile, kTerm };

struct SessionContext {
  std::string root_dir;  // ZELROOT, exactly as set
  std::string exe_dir;   // ZELEXE, exactly as set
  std::string temp_dir;  // ZELTMP with the separator rule, else terminal_dir
  TempDirSource temp_dir_source = TempDirSource::kNone;
  std::string titol;
  std::string nom_menu;
  std::string menu;
  std::string chn_menu;
  std::string operador;
  std::int16_t zel_tip_oper = 0;
  std::string terminal_dir;
  std::string primary_letter;
  std::string secondary_letter;
  std::string active_letter;
  std::int16_t colour_table[5][2] = {};
  std::string data;  // packed by PackDigitPairs
  std::string sortida;
  std::string idioma = "   ";            // always 3 bytes
  std::string environment_kind = "DOS";  // "CGI", "WIN" or "DOS"
};

// Fills the process-wide record (selecting the OEM code page first). Called
// once, by the driver, before the command line is split; later calls change
// nothing, so the record stays as first loaded.
void LoadSessionContext();
const SessionContext& Session();

// Loads into `context` instead of the process-wide record (for tests). Every
// field is assigned; the letters are reset first, so a reused record loads
// exactly as a fresh one.
void LoadSessionContextInto(SessionContext* context);

}  // namespace zeltar

#endif  // ZELTAR_CONFIG_SESSION_H_

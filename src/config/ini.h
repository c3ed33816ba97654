// Single values from INI files.
#ifndef ZELTAR_CONFIG_INI_H_
#define ZELTAR_CONFIG_INI_H_

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace zeltar {

// What a lookup found: the value, or why it gives empty text.
enum class IniFound {
  kValue,          // a key with a value that is not empty
  kEmptyValue,     // the key is there, its value empty (or "" before the quotes went)
  kNotInCodePage,  // the value holds a character the code page cannot hold
  kNoKey,          // the section is there, the key is not
  kNoSection,      // the file holds no such section
  kFileNotRead,    // the file could not be opened: `status`
};

struct IniValue {
  std::string value;
  IniFound found = IniFound::kFileNotRead;
  platform::Status status;  // the file's open
};

// The value of the first matching key in the first matching section, with one
// pair of enclosing double quotes removed; empty text when the file, section
// or key is missing. Opens the file on every call and never writes it; what
// an earlier call read of it is used again only while the file provably has
// not changed since (its stamp), so the value is always the one a new read of
// the file gives. `why` (when given) gets the status of the file's open: ok
// when the file was read, whether or not the section and key were found.
std::string GetIniValue(std::string_view file, std::string_view section, std::string_view key,
                        platform::Status* why = nullptr);

// The same lookup, with why it found what it found.
IniValue LookUpIniValue(std::string_view file, std::string_view section, std::string_view key);

}  // namespace zeltar

#endif  // ZELTAR_CONFIG_INI_H_

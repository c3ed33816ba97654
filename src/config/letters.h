// The letter setting that fixes the session's primary, secondary and active letters.
#ifndef ZELTAR_CONFIG_LETTERS_H_
#define ZELTAR_CONFIG_LETTERS_H_

#include <string_view>

#include "config/session.h"

namespace zeltar {

// "A,x" sets the primary (and active) letter, "B,x" the secondary one, a setting
// without a comma picks the active letter ("P": the secondary one when set).
void ApplyLetterSetting(std::string_view setting, SessionContext* context);

}  // namespace zeltar

#endif  // ZELTAR_CONFIG_LETTERS_H_

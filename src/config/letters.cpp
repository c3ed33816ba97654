// The letter setting that fixes the session's primary, secondary and active letters.
#include "config/letters.h"

#include <string>
#include <string_view>

#include "text/strings.h"

namespace zeltar {

// Splits the setting at its first comma: with one it stores a letter, without one it only picks
// which stored letter is active.
void ApplyLetterSetting(std::string_view setting, SessionContext* context) {
  const std::string first = UpperText(setting.substr(0, 1));
  const std::size_t comma = setting.find(',');
  if (comma == std::string_view::npos) {
    if (first == "P" && !context->secondary_letter.empty()) {
      context->active_letter = context->secondary_letter;
    } else {
      context->active_letter = context->primary_letter;
    }
    return;
  }
  const std::string rest = Trim(setting.substr(comma + 1));
  const std::string letter = UpperText(std::string_view(rest).substr(0, 1));
  if (first == "A") {
    // Blanks alone after the comma count as no letter: "A, " gives "E", "a, c" gives "C".
    context->primary_letter = rest.empty() ? std::string("E") : letter;
    context->active_letter = context->primary_letter;
  } else {
    // Every first character but A lands here; active_letter keeps its value.
    context->secondary_letter = rest.empty() ? context->primary_letter : letter;
  }
}

}  // namespace zeltar

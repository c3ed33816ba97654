// The letter setting that fixes the session's primary, secondary and active letters.
#include "config/letters.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "text/strings.h"

namespace zeltar {

void ApplyLetterSetting(std::string_view setting, SessionContext* context) {
  const std::string first = UpperText(MidText(setting, 1, 1));
  const std::int64_t comma = FindText(1, setting, ",");
  if (comma == 0) {
    if (first == "P" && !context->secondary_letter.empty()) {
      context->active_letter = context->secondary_letter;
    } else {
      context->active_letter = context->primary_letter;
    }
    return;
  }
  const std::string rest = Trim(MidText(setting, comma + 1, kRestOfText));
  const std::string letter = UpperText(MidText(rest, 1, 1));
  if (first == "A") {
    context->primary_letter = rest.empty() ? std::string("E") : letter;
    context->active_letter = context->primary_letter;
  } else {
    context->secondary_letter = rest.empty() ? context->primary_letter : letter;
  }
}

}  // namespace zeltar

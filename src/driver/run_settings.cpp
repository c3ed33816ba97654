// The names kept besides the archive, up to their limit.
#include "driver/run_settings.h"

#include <utility>

namespace zeltar {

void AddPendingName(std::string name, std::vector<std::string>* pending_names) {
  if (pending_names->size() < kMaxPendingNames) pending_names->push_back(std::move(name));
}

}  // namespace zeltar

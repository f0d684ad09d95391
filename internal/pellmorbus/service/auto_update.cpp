#include "internal/pellmorbus/service/auto_update.h"

#include <nlohmann/json.hpp>

namespace pellmorbus {

// No automatic-update state is kept by this build, so every home reads as
// one that has never updated.
nlohmann::json AutoUpdateHealth(std::string_view version, const Paths&) {
  // No state file yet: nothing learned, nothing tried, nothing to repair
  // (blank texts are null, an empty result is "none").
  return nlohmann::json{{"current_version", version},     {"latest_version", nullptr},
                        {"last_update_at", nullptr},      {"update_available", false},
                        {"last_update_result", "none"},   {"repair_required", false},
                        {"repair_message", nullptr}};
}

}  // namespace pellmorbus

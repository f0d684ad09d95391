#include "internal/pellmorbus/service/auto_update.h"

#include <nlohmann/json.hpp>

namespace pellmorbus {

// No automatic-update state is kept by this build, so every home reads as
// one that has never updated.
nlohmann::json AutoUpdateHealth(std::string_view version, const Paths&) {
  return nlohmann::json{{"current_version", version},    {"latest_version", ""},
                        {"last_update_at", nullptr},     {"update_available", false},
                        {"last_update_result", ""},      {"repair_required", false},
                        {"repair_message", ""}};
}

}  // namespace pellmorbus
